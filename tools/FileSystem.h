// Removals of files and folders. Not installed; not part of the public
// interface.
#ifndef MORVEXTOOLS_FILESYSTEM_H
#define MORVEXTOOLS_FILESYSTEM_H

#include <string>

namespace morvex {

// Removes a file; a file that is not there is no error.
void RemoveFile(const std::string& path);

// Removes a folder and everything below it; links are removed, not
// followed, `path` itself included (a link there is removed, the folder it
// points to stays). A trailing '/' is allowed, so a folder setting can be
// passed as it is. A folder that is not there is no error; a plain file at
// `path` is left alone.
void RemoveTree(std::string path);

}  // namespace morvex

#endif
