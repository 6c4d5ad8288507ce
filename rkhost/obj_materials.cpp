// Reading a model's material libraries.
#include "obj_materials.h"
#include "input_file.h"
#include "obj_text.h"
#include "printable.h"

#include <cerrno>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

// Gives a model's faces and materials their texture data once its geometry is read. ReadMaterials
// takes the mtllib lines in order, LibraryNames turns each into file names, and ReadLibrary
// gathers the definitions into one map, with MapFile picking out the image name. One counter runs
// through the libraries, so their order decides the indices. Materials are then looked up by name,
// and faces take the result.
static bool IsAbsolute(const std::string& path)
{
    return (!path.empty() && path[0] == '/') || (path.size() > 2 && path[1] == ':' && path[2] == '/');
}

std::string ModelFilePath(const std::string& folder, const std::string& name)
{
    // Converted before the test, since IsAbsolute knows only "/": "C:\t\a.png" becomes
    // "C:/t/a.png" and is kept whole. The folder is joined as it stands, so it must bring its own
    // separator.
    std::string path = name;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return IsAbsolute(path) ? path : folder + path;
}

// The image file of a map_Kd statement: what follows its options.
static std::string MapFile(const char* p, const char* end)
{
    const char* begin;
    const char* stop;
    const char* q = p;
    while (true) {
        // Kept so that RestOfLine can start again at the first field that is no option: "-clamp on
        // my tex.png" gives "my tex.png", blanks included.
        const char* before = q;
        if (!NextField(&q, end, &begin, &stop))
            return std::string();
        std::string option(begin, stop);
        int arguments = 0;
        if (option == "-blendu" || option == "-blendv" || option == "-cc" || option == "-clamp" || option == "-imfchan" ||
            option == "-texres" || option == "-bm" || option == "-boost" || option == "-type")
            arguments = 1;
        else if (option == "-mm")
            arguments = 2;
        else if (option == "-o" || option == "-s" || option == "-t")
            arguments = -3;  // up to three numbers
        else
            return RestOfLine(before, end);
        for (int i = 0; i < (arguments < 0 ? -arguments : arguments); ++i) {
            const char* save = q;
            if (!NextField(&q, end, &begin, &stop))
                return std::string();
            double ignored;
            // The first argument is taken unchecked; a later one that is no number is put back. In
            // "-o 1 2 a.png", 1 and 2 are taken and a.png is left as the file.
            if (arguments < 0 && i > 0 && !ParseNumber(begin, stop, &ignored)) {
                q = save;
                break;
            }
        }
    }
}

struct LibraryMaterial {
    int index;            // in the order the libraries define them
    std::string texture;  // resolved map_Kd, or empty
};

// Reads one material library's newmtl and map_Kd statements.
static void ReadLibrary(const std::string& text, const std::string& folder,
                        std::unordered_map<std::string, LibraryMaterial>* all, int* next)
{
    const char* p = text.data();
    const char* end = p + text.size();
    // A UTF-8 byte order mark would otherwise become part of the first keyword.
    if (text.size() >= 3 && std::memcmp(p, "\xef\xbb\xbf", 3) == 0)
        p += 3;
    LibraryMaterial* current = nullptr;
    const char* newline = nullptr;
    while (p < end) {
        const char* q = p;
        const char* lineEnd;
        TakeLine(&p, end, &newline, &lineEnd);
        const char* keyword;
        const char* keywordEnd;
        if (!NextField(&q, lineEnd, &keyword, &keywordEnd))
            continue;
        std::string word(keyword, keywordEnd);
        if (word == "newmtl") {
            auto placed = all->emplace(RestOfLine(q, lineEnd), LibraryMaterial{*next, std::string()});
            // A repeated name still uses up an index: A, B, A, C gives A 0, B 1 and C 3.
            ++*next;
            // Null makes a repeat's map_Kd lines pass unused. The pointer outlives later
            // insertions, as an unordered_map does not move its elements when it grows.
            current = placed.second ? &placed.first->second : nullptr;  // the first definition holds
        } else if (word == "map_Kd" && current != nullptr) {
            std::string file = MapFile(q, lineEnd);
            current->texture = file.empty() ? file : ModelFilePath(folder, file);
        }
    }
}

// The libraries an mtllib line names: its blank-separated names, or the
// whole line when it is the name of a file, spaces and all.
static std::vector<std::string> LibraryNames(const std::string& line, const std::string& folder)
{
    struct stat info;
    if (line.find_first_of(" \t") != std::string::npos && stat(ModelFilePath(folder, line).c_str(), &info) == 0)
        return {line};
    std::vector<std::string> names;
    const char* p = line.data();
    const char* end = p + line.size();
    const char* begin;
    const char* stop;
    while (NextField(&p, end, &begin, &stop))
        names.emplace_back(begin, stop);
    return names;
}

bool ReadMaterials(const std::string& path, bool readLibraries, ObjModel* model, std::string* error)
{
    std::unordered_map<std::string, LibraryMaterial> library;
    if (readLibraries && !model->materialNames.empty()) {
        int next = 0;
        std::vector<std::string> seen;
        const std::string folder = FolderOf(path);
        for (const std::string& line : model->mtllibs) {
            for (const std::string& name : LibraryNames(line, folder)) {
                const std::string file = ModelFilePath(folder, name);
                bool again = false;
                for (const std::string& s : seen)
                    again = again || s == file;
                // Reading a library twice would advance the counter again and shift the indices of
                // those after it.
                if (again)
                    continue;
                // Noted before the file is looked for, so a missing library named twice warns
                // once.
                seen.push_back(file);
                struct stat info;
                if (stat(file.c_str(), &info) != 0 && errno == ENOENT) {
                    model->warnings.push_back(PrintableText(file) + ": material library not found; its materials get texture 0");
                    continue;
                }
                std::string bytes, why;
                if (!ReadRegularFile(file, &bytes, &why)) {
                    *error = PrintableText(path) + ": mtllib " + why;
                    return false;
                }
                // Image names are relative to the library's own folder, which may not be the
                // model's.
                ReadLibrary(bytes, FolderOf(file), &library, &next);
            }
        }
    }
    model->materialTextures.assign(model->materialNames.size(), std::string());
    // Stays 0 for names not in the map, which is empty when libraries are not read.
    std::vector<int32_t> textureOf(model->materialNames.size(), 0);
    for (size_t i = 0; i < model->materialNames.size(); ++i) {
        auto it = library.find(model->materialNames[i]);
        if (it != library.end()) {
            textureOf[i] = it->second.index;
            model->materialTextures[i] = it->second.texture;
        }
    }
    // A texture of -1 marks a face without full u,v and must stay so.
    for (ObjFace& face : model->faces)
        if (face.texture >= 0 && face.material >= 0)
            face.texture = textureOf[(size_t)face.material];
    return true;
}
