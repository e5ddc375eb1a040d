// Function pointer types written out by the program, checked against the system
// headers' declarations of the same functions. In the 32-bit build a type without
// WINAPI still compiles and even runs (cdecl and stdcall differ only in who pops
// the arguments) until the stack comes out unbalanced; the check turns that, and a
// wrong parameter or result, into a build error.
#pragma once
#include <type_traits>

#define ORVEN_SAME_AS_DECLARED(PointerType, function)                        \
    static_assert(std::is_same<PointerType, decltype(&function)>::value, \
                  #PointerType " differs from the system's declaration of " #function)
