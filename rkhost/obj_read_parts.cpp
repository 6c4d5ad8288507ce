// Reading a large OBJ text in parts, one thread a part.
#include "obj_reader.h"
#include "input_file.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>


bool ReadInParts(const std::string& path, const char* text, size_t size, ObjModel* model, void* mapped)
{
    const unsigned char* u = (const unsigned char*)text;
    // No byte order mark nor wide text: those the single pass tells.
    if (size < ((size_t)32 << 20) || u[0] == 0 || u[0] >= 0x80 || u[1] == 0)
        return false;
    const unsigned threads = WorkThreads(size, (size_t)8 << 20);
    if (threads < 2)
        return false;
    // Many more parts than threads, so that the part being joined to the
    // model is a small share of it.
    const unsigned count = 16;
    std::vector<size_t> cut(count + 1, size);
    cut[0] = 0;
    for (unsigned k = 1; k < count; ++k) {
        size_t at = std::max(cut[k - 1], size / count * k);
        const char* newline = at < size ? (const char*)std::memchr(text + at, '\n', size - at) : nullptr;
        cut[k] = newline != nullptr ? (size_t)(newline - text) + 1 : size;
    }
    std::vector<ObjModel> parts(count);
    std::vector<int64_t> largest(count * 3, 0);
    std::vector<unsigned char> read(count, 0);
    std::atomic<unsigned> next(0);
    InParts(threads, threads, [&](unsigned, size_t, size_t) {
        for (unsigned k = next++; k < count; k = next++) {
            try {
                std::string ignored;
                Reader reader(path, text + cut[k], cut[k + 1] - cut[k], &parts[k], &ignored);
                read[k] = reader.ReadPart(text + cut[k], text + cut[k + 1]);
                for (int kind = 0; kind < 3; ++kind)
                    largest[k * 3 + kind] = reader.Largest(kind);
            } catch (const std::bad_alloc&) {
                read[k] = 0;
            }
            if (!read[k])
                next = count;  // the rest would be read for nothing
        }
    });
    size_t positions = 0, texcoords = 0, normals = 0, corners = 0, faces = 0;
    int64_t most[3] = {0, 0, 0};
    for (unsigned k = 0; k < count; ++k) {
        if (!read[k])
            return false;
        positions += parts[k].positions.size();
        texcoords += parts[k].texcoords.size();
        normals += parts[k].normals.size();
        corners += parts[k].corners.size();
        faces += parts[k].faces.size();
        for (int kind = 0; kind < 3; ++kind)
            most[kind] = std::max(most[kind], largest[k * 3 + kind]);
    }
    if (faces == 0 || corners > (size_t)INT32_MAX / 2 || most[0] > (int64_t)(positions / 3) ||
        most[1] > (int64_t)(texcoords / 2) || most[2] > (int64_t)(normals / 3))
        return false;
    // The text is not looked at again: a file's mapped pages are let go
    // before the parts are joined, so that the two are never held at once.
    ReleasePages(mapped, size);
    ObjModel m;
    m.positions.reserve(positions);
    m.texcoords.reserve(texcoords);
    m.normals.reserve(normals);
    m.corners.reserve(corners);
    m.faces.reserve(faces);
    LargePages(m.positions);
    LargePages(m.texcoords);
    LargePages(m.normals);
    LargePages(m.corners);
    LargePages(m.faces);
    m.groups.push_back(std::string());
    // Each part joined and let go at once, so that no more than one is held twice.
    for (ObjModel& part : parts) {
        const int first = (int)m.corners.size();
        m.positions.insert(m.positions.end(), part.positions.begin(), part.positions.end());
        std::vector<double>().swap(part.positions);
        m.texcoords.insert(m.texcoords.end(), part.texcoords.begin(), part.texcoords.end());
        std::vector<double>().swap(part.texcoords);
        m.normals.insert(m.normals.end(), part.normals.begin(), part.normals.end());
        std::vector<double>().swap(part.normals);
        m.corners.insert(m.corners.end(), part.corners.begin(), part.corners.end());
        std::vector<ObjCorner>().swap(part.corners);
        for (ObjFace face : part.faces) {
            face.firstCorner += first;
            m.faces.push_back(face);
        }
        std::vector<ObjFace>().swap(part.faces);
    }
    *model = std::move(m);
    return true;
}

