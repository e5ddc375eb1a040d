// Text helpers every stage of a crash uses: UTF-8 and UTF-16, a module's path,
// the report's one-line values and head lines, and class lists of the settings.
#pragma once
#include <windows.h>

#include <string>

namespace crash {

// A value for one line of the report's head: carriage returns and line feeds
// shown as \r and \n, so that no value can break its line or forge the line
// that starts a report.
std::string OneLine(const std::string& value);
// One "name : value" line of the report's head, both made one line as above.
std::string HeadLine(const std::string& name, const std::string& value);

// Whether the class is in the comma-separated list (blanks around names ignored).
bool IsClassInList(const std::string& className, const std::wstring& list);

// The full file name of a loaded module (null: the program), however long; empty
// when it cannot be read.
std::wstring ModulePath(HMODULE module);

// Empty when the text cannot be converted.
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

}  // namespace crash
