// The program's version, kept here only: the version resource, the crash
// reports' product field and the release package's name take it from here.
#pragma once

#define ORVEN_VERSION_MAJOR 1
#define ORVEN_VERSION_MINOR 0
#define ORVEN_VERSION_PATCH 1

#define ORVEN_VERSION_STRINGIZE_(x) #x
#define ORVEN_VERSION_STRINGIZE(x) ORVEN_VERSION_STRINGIZE_(x)
// "1.0.1"
#define ORVEN_VERSION_TEXT                                                              \
    ORVEN_VERSION_STRINGIZE(ORVEN_VERSION_MAJOR) "." ORVEN_VERSION_STRINGIZE(ORVEN_VERSION_MINOR) "." \
        ORVEN_VERSION_STRINGIZE(ORVEN_VERSION_PATCH)
