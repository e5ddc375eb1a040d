// Path text: folders and file-name characters, without any system call.
#include <gtest/gtest.h>

#include <string>

#include "env/paths.h"

// Each of the nine characters Windows forbids in file names is replaced one for one, so the text
// keeps its length and the letters their places.
TEST(ReplaceInvalidChars, EveryFileNameCharacterBecomesTheReplacement) {
    EXPECT_EQ(env::ReplaceInvalidChars("a\"b*c/d:e<f>g?h\\i|j", ' '), "a b c d e f g h i j");
    EXPECT_EQ(env::ReplaceInvalidChars("Gate/way:2", ' '), "Gate way 2");
    EXPECT_EQ(env::ReplaceInvalidChars("", ' '), "");
}

// Both functions promise a result ending in a backslash, even for an empty path, so callers can
// append a name directly. FolderOfPath keeps everything up to the last backslash or colon:
// "C:prog.exe" is cut to "C:" and completed to "C:\\". WithTrailingBackslash leaves a path that
// already ends in one unchanged.
TEST(PathText, FoldersEndInOneBackslash) {
    struct Case {
        const char* path;
        const char* folder;       // FolderOfPath
        const char* terminated;   // WithTrailingBackslash
    } cases[] = {
        {"C:\\Program Files\\ORVEN\\OrvenModbusGwSrv.exe", "C:\\Program Files\\ORVEN\\",
         "C:\\Program Files\\ORVEN\\OrvenModbusGwSrv.exe\\"},
        {"C:\\data\\", "C:\\data\\", "C:\\data\\"},
        {"C:prog.exe", "C:\\", "C:prog.exe\\"},
        {"\\\\server\\share\\p.exe", "\\\\server\\share\\", "\\\\server\\share\\p.exe\\"},
        {"a/b/prog.exe", "\\", "a/b/prog.exe\\"},  // only the backslash and the colon separate
        {"prog.exe", "\\", "prog.exe\\"},
        {"", "\\", "\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(env::FolderOfPath(c.path), c.folder) << c.path;
        EXPECT_EQ(env::WithTrailingBackslash(c.path), c.terminated) << c.path;
    }
}
