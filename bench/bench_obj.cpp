// rkhost's OBJ files on a 1,000,000-face model: reading and building the
// database, writing it back after half the positions moved, and a whole
// rkhost apply; each with the memory it adds above the database.
#include "obj_model.h"
#include "workload.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

namespace {

// A 1,000,000-face OBJ: 1000 x 1000 textured quads sharing positions and u,v.
const int K = 1000;

const std::string& MillionFaceFile()
{
    static std::string path;
    if (!path.empty())
        return path;
    path = ModuleBesideProgram("bench_grid_1m.obj");
    std::ifstream probe(path);
    if (probe)
        return path;
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int j = 0; j <= K; ++j)
        for (int i = 0; i <= K; ++i)
            std::fprintf(f, "v %d %d 0\n", i, j);
    for (int j = 0; j <= K; ++j)
        for (int i = 0; i <= K; ++i)
            std::fprintf(f, "vt %.6f %.6f\n", (double)i / K, (double)j / K);
    for (int j = 0; j < K; ++j)
        for (int i = 0; i < K; ++i) {
            int a = j * (K + 1) + i + 1;
            std::fprintf(f, "f %d/%d %d/%d %d/%d %d/%d\n", a, a, a + 1, a + 1, a + K + 2, a + K + 2, a + K + 1, a + K + 1);
        }
    std::fclose(f);
    return path;
}

// Resident and peak resident memory of this process, in MB; the peak can
// be reset, so that each phase's own peak is seen.
double StatusMb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, std::strlen(field), field) == 0)
            return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
    return 0;
}

// Freed memory is given back first, so that the phase's peak stands above
// what is live, not above what an earlier phase left in the heap.
void ResetPeak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ObjReadAndBuild(benchmark::State& state)
{
    const std::string& path = MillionFaceFile();
    double above = 0, held = 0, readSeconds = 0, modelMb = 0, readAbove = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        const double before = StatusMb("VmRSS:");
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        ObjModel model;
        std::string error;
        if (!ReadObj(path, &model, &error))
            state.SkipWithError(error.c_str());
        readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        // The read's own peak beyond the model it leaves.
        modelMb = StatusMb("VmRSS:") - before;
        readAbove = StatusMb("VmHWM:") - before - modelMb;
        state.ResumeTiming();
        ModelRecords r = BuildDatabase(model);
        state.PauseTiming();
        // The peak of the read beyond what it leaves: the model and the database.
        const double after = StatusMb("VmRSS:");
        above = StatusMb("VmHWM:") - after;
        held = after - before;
        rksCloseDatabase(r.db);
        state.ResumeTiming();
    }
    state.counters["faces"] = 1e6;
    state.counters["model_and_db_mb"] = held;
    state.counters["read_s"] = readSeconds;
    state.counters["model_mb"] = modelMb;
    state.counters["read_peak_above_model_mb"] = readAbove;
    state.counters["peak_above_mb"] = above;
}

void BM_ObjWrite(benchmark::State& state)
{
    const std::string& path = MillionFaceFile();
    ObjModel model;
    std::string error;
    if (!ReadObj(path, &model, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    ModelRecords r = BuildDatabase(model);
    // Half the positions (even rows) moved to one point with new u,v, as
    // the tool leaves them.
    for (size_t c = 0; c < model.corners.size(); ++c) {
        int p = model.corners[c].position;
        if ((p / (K + 1)) % 2 == 0) {
            Coord3d at = {500.25, 499.75, 0};
            TexCoord t = {(float)(500.25 / K), (float)(499.75 / K)};
            rksSetVertexValues(r.corners[c], &at, &t);
        }
    }
    const std::string out = path + ".written.obj";
    double above = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResetPeak();
        const double before = StatusMb("VmRSS:");
        state.ResumeTiming();
        if (!WriteObj(out, model, r, &error))
            state.SkipWithError(error.c_str());
        state.PauseTiming();
        above = StatusMb("VmHWM:") - before;
        state.ResumeTiming();
    }
    state.counters["peak_above_mb"] = above;
    std::remove(out.c_str());
    rksCloseDatabase(r.db);
}

// One face of a million corners round a unit circle, textured.
const std::string& OneFaceFile()
{
    static std::string path;
    if (!path.empty())
        return path;
    path = ModuleBesideProgram("bench_one_face_1m.obj");
    std::ifstream probe(path);
    if (probe)
        return path;
    const int n = 1000000;
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int i = 0; i < n; ++i) {
        const double a = 6.283185307179586 * i / n;
        std::fprintf(f, "v %.9f %.9f 0\nvt %.9f %.9f\n", std::cos(a), std::sin(a), (std::cos(a) + 1) / 2,
                     (std::sin(a) + 1) / 2);
    }
    std::fputs("f", f);
    for (int i = 1; i <= n; ++i)
        std::fprintf(f, " %d/%d", i, i);
    std::fputs("\n", f);
    std::fclose(f);
    return path;
}

// The seconds of the tool's run that rkhost's report tells, or 0.
double RunSecondsOfReport(const std::string& path)
{
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.find("\"run\": ");
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + 7);
}

// The same job on plain arrays, once, in a fresh process (rk_cold_floor):
// its seconds, or 0.
double ColdFloorSeconds(const std::string& path, int positions)
{
    const std::string command = "'" + ModuleBesideProgram("rk_cold_floor") + "' '" + path + "' " + std::to_string(positions);
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return 0;
    double seconds = 0;
    if (std::fscanf(p, "%lf", &seconds) != 1)
        seconds = 0;
    return pclose(p) == 0 ? seconds : 0;
}

// The whole process: loading, half the positions averaged, writing; with
// an odd range the picture too, beside the same run without it. Time and
// peak resident memory are those of that one run (its rkhost and the child
// that runs the plug-in). Ranges 0 and 1: the 1000x1000 grid; 2 and 3 (in
// BM_RkhostApplyOneFace): one face of a million corners. With floorPositions,
// the tool's run inside rkhost (its report's) beside the same job on plain
// arrays, both cold: each in a process of its own, once.
void RunApply(benchmark::State& state, const std::string& path, const std::string& select, int floorPositions = 0)
{
    const bool picture = state.range(0) % 2 != 0;
    const std::string report = path + ".report.json";
    std::string command = "exec '" + ModuleBesideProgram("rkhost") + "' apply '" + ModuleBesideProgram("average_vertices.so") +
                          "' '" + path + "' --select " + select + " -o '" + path + ".out.obj'" +
                          (picture ? " --picture '" + path + ".png'" : std::string()) + " --report '" + report +
                          "' >/dev/null";
    double peak = 0, run = 0, floor = 0;
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("rkhost apply failed");
        peak = std::max(peak, (double)usage.ru_maxrss / 1024.0);
        run = RunSecondsOfReport(report);
        if (floorPositions > 0) {
            state.PauseTiming();
            floor = ColdFloorSeconds(path, floorPositions);
            if (floor <= 0)
                state.SkipWithError("rk_cold_floor failed");
            state.ResumeTiming();
        }
    }
    state.counters["peak_rss_mb"] = peak;
    state.counters["run_s"] = run;
    if (floorPositions > 0) {
        state.counters["cold_floor_s"] = floor;
        state.counters["x_cold_floor"] = floor > 0 ? run / floor : 0;
    }
    std::remove(report.c_str());
    std::remove((path + ".out.obj").c_str());
    std::remove((path + ".png").c_str());
}

void BM_RkhostApply1M(benchmark::State& state)
{
    RunApply(state, MillionFaceFile(), "1-500500", 500500);
}

void BM_RkhostApplyOneFace(benchmark::State& state)
{
    RunApply(state, OneFaceFile(), "1-500000");
}

} // namespace

// The same text with each line ended by "\n" (the baseline) or by a lone
// "\r" (range 1): reading it costs the same, not a search to the text's end
// for every line.
void BM_ObjReadLineEnds(benchmark::State& state)
{
    const int k = 300;
    std::string text;
    const char end = state.range(0) ? '\r' : '\n';
    for (int y = 0; y <= k; ++y)
        for (int x = 0; x <= k; ++x)
            text += "v " + std::to_string(x) + " " + std::to_string(y) + " 0" + end;
    for (int y = 0; y < k; ++y)
        for (int x = 0; x < k; ++x) {
            const int a = y * (k + 1) + x + 1;
            text += "f " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + k + 2) + " " +
                    std::to_string(a + k + 1) + end;
        }
    for (auto _ : state) {
        ObjModel model;
        std::string error;
        if (!ReadObjText("lines.obj", text, &model, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(model.faces.data());
    }
    state.counters["bytes"] = (double)text.size();
}
BENCHMARK(BM_ObjReadLineEnds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjReadAndBuild)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObjWrite)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RkhostApply1M)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RkhostApplyOneFace)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);
