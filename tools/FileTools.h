// Internal file mechanics shared by the tools, gathered in one header: the
// files the library creates (SafeFiles.h), bzip2 decompression
// (Bunzip2.h), removals of files and folders (FileSystem.h), the progress
// helpers (ProgressInternal.h), file names (FileNames.h), the output stream
// (OutputFile.h, OutputFilesInternal.h) and the rows of output files
// (OutputRows.h), with IoMorvex.h as before. Not installed; not part of the
// public interface. The library's own files include the part they use,
// never this header.
#ifndef MORVEXTOOLS_FILETOOLS_H
#define MORVEXTOOLS_FILETOOLS_H

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "Bunzip2.h"
#include "FileNames.h"
#include "FileSystem.h"
#include "IoMorvex.h"
#include "MorvexCommon.h"
#include "OutputFile.h"
#include "OutputFilesInternal.h"
#include "OutputRows.h"
#include "ProgressInternal.h"
#include "SafeFiles.h"

#endif
