// The names of the program's functions, from the table the build embeds in the
// program (an RCDATA resource): the report names the functions of a customer's
// machine without any file beside the program. A program linked without the
// table (the tests' programs) simply names none.
#pragma once
#include <windows.h>

#include <string>

namespace crash {

// The resource that holds the table, and the table's layout (little endian):
//   "OFNT", u32 version 1, 32 characters build identifier, u32 count,
//   u32 size of the names, count entries {u32 offset in the image, u32 offset of
//   its name}, then the names, each ending in a zero byte.
// The entries are sorted by offset; the last one marks the end of the code and
// has no name (offset of its name 0xFFFFFFFF). The build identifier is taken
// from the program's code (see cmake/function_table.py), so a table is known to
// belong to exactly the code it describes.
constexpr const wchar_t* FunctionTableResource = L"FUNCTIONTABLE";

// "name+0x1c" for an address in the program's own code, the function's
// demangled name and the address's offset in it; empty when the program has no
// table or the address lies in none of its functions. A return address is looked
// up one byte back: a call may be its function's last instruction.
std::string FunctionAt(ULONG_PTR address, bool returnAddress);

// The build identifier of the embedded table; empty without one.
std::string FunctionTableBuildId();

}  // namespace crash
