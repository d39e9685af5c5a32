// Temporary folders: a fresh private folder under the system's temporary
// folder, and its removal with everything below it.
#ifndef MORVEXTOOLS_TEMPFOLDER_H
#define MORVEXTOOLS_TEMPFOLDER_H

#include <string>

#include "MorvexExport.h"

namespace morvex {

// Creates a fresh folder "<base>/<prefix>-XXXXXX" with the mode 0700, where
// <base> is $TMPDIR, or /tmp when it is unset or empty. Returns its path
// ending with '/', like the directory settings, or "" when it cannot be
// created (errno says why).
MORVEX_EXPORT std::string MakeTempFolder(const std::string& prefix);

// Removes `folder` and everything below it; links are removed, not
// followed. A trailing '/' is allowed; a folder that is not there is no
// error.
MORVEX_EXPORT void RemoveTempFolder(const std::string& folder);

}  // namespace morvex

#endif
