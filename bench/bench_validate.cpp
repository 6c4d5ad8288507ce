// rkhost validate on a plug-in with many tools: every check in a child of
// its own, each running every tool, so the time should grow with the tool
// count and no faster. The 1,000-tool run is the baseline of the
// 10,000-tool one, in the same run; a linear validator takes ten times as
// long.
#include "workload.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Runs rkhost validate with RK_TOOL_COUNT tools; the output goes through
// a pipe and is dropped. True if it passed every check.
bool Validate(int tools)
{
    std::string rkhost = ModuleBesideProgram("rkhost");
    std::string plugin = ModuleBesideProgram("faulty_none.so");
    std::string count = "RK_TOOL_COUNT=" + std::to_string(tools);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("RK_TOOL_COUNT=", 0) != 0)
            env.emplace_back(*e);
    env.push_back(count);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char validate[] = "validate", timeout[] = "--timeout", limit[] = "600";
    char* argv[] = {rkhost.data(), validate, plugin.data(), timeout, limit, nullptr};
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int started = posix_spawn(&pid, rkhost.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t got;
    while (started == 0 && (got = read(fds[0], chunk, sizeof chunk)) > 0)
        out.append(chunk, (size_t)got);
    close(fds[0]);
    int status = 0;
    if (started != 0 || waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("13 passed, 0 failed") != std::string::npos;
}

void BM_ValidateTools(benchmark::State& state)
{
    for (auto _ : state)
        if (!Validate((int)state.range(0))) {
            state.SkipWithError("rkhost validate did not pass the well-behaved plug-in");
            return;
        }
    state.counters["tools"] = (double)state.range(0);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_ValidateTools)->Arg(1000)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
