// Files of program entries, all inside the configuration directory: the
// row's input and output files (plain names a manager sets) and the files
// "in<index>.txt" and "out<index>.txt" that programs read and write.
// Names with '/' or ".." are refused, symbolic links are never followed,
// and files are written 0600 to a temporary name and renamed into place.
#ifndef PROGRAMMABLE_CONFIG_FILES_H
#define PROGRAMMABLE_CONFIG_FILES_H

#include <string>
#include <vector>

namespace programmable {

// a plain file name: not empty, at most 255 bytes, no '/', NUL or control
// characters, not "." or ".."
bool ValidFileName(const std::string& name);
// a file a manager names for a row: a plain name that is none of the
// agent's own files (its configuration, state, keys, the module's in/out files)
bool RowFileName(const std::string& name);
// The module's own files, so no row names them.
void RegisterOwnFiles();
// The configuration directory, "" when the agent has none or when group or
// others may write it (files there could be swapped under the agent).
std::string SafeConfigDir();

// the lines of a file in dir (see CSubTable::ParseFileText)
bool ReadLinesFile(const std::string& dir, const std::string& name, std::vector<std::string>* lines);
// the text, each line followed by "\n"
bool WriteLinesFile(const std::string& dir, const std::string& name, const std::vector<std::string>& lines);
bool WriteTextFile(const std::string& dir, const std::string& name, const std::string& text);
void RemoveFile(const std::string& dir, const std::string& name);

}  // namespace programmable

#endif
