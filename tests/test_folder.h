// A temporary folder of this test run's own, made afresh under the
// system's temporary folder with a name no other run has, so that runs at
// once never share a file; each test makes its folders inside it. It is
// removed when the run ends.
#ifndef RK_TESTS_TEST_FOLDER_H
#define RK_TESTS_TEST_FOLDER_H

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <direct.h>
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

// The run's folder, with a trailing "/".
inline const std::string& RunFolder()
{
    static std::string folder;
    if (!folder.empty())
        return folder;
    std::string base = ::testing::TempDir();
    if (!base.empty() && base.back() != '/' && base.back() != '\\')
        base += "/";
#if defined(_WIN32)
    const long long stamp = (long long)std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; folder.empty() && attempt < 1000; ++attempt) {
        const std::string name = base + "rk_tests_" + std::to_string(_getpid()) + "_" + std::to_string(stamp) + "_" +
                                 std::to_string(attempt);
        if (_mkdir(name.c_str()) == 0)
            folder = name + "/";
        else if (errno != EEXIST)
            break;
    }
#else
    std::string pattern = base + "rk_tests_XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) {
        folder = pattern + "/";
        static const std::string removed = pattern;
        std::atexit([] { (void)std::system(("rm -rf '" + removed + "'").c_str()); });
    }
#endif
    if (folder.empty()) {
        ADD_FAILURE() << "no temporary folder could be made under " << base;
        folder = base;
    }
    return folder;
}

// A fresh, empty folder inside the run's, with a trailing "/".
inline std::string TestFolder(const std::string& name)
{
    const std::string dir = RunFolder() + name;
#if defined(_WIN32)
    _mkdir(dir.c_str());
#else
    mkdir(dir.c_str(), 0700);
#endif
    return dir + "/";
}

#endif
