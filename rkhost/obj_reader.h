// The OBJ reader's single pass, shared by the whole-file read and the
// read in parts: it checks each line and builds the model at once.
#ifndef RKHOST_OBJ_READER_H
#define RKHOST_OBJ_READER_H

#include "obj_model.h"
#include "obj_text.h"

#include <string>
#include <unordered_map>

// Shows how far a long read has come, when standard error is a terminal.
class Progress {
public:
    Progress(const std::string& path, size_t total);
    void Show(size_t done);
    ~Progress();

private:
    std::string path_;
    size_t total_;
    int shown_ = -1;
    bool enabled_;
};

// A part's share of a model's tables, sized beforehand from what a first
// look at the part counted, which the part fills in place.
struct PartPlace {
    enum Table { POSITIONS, TEXCOORDS, NORMALS, CORNERS, FACES };
    double* numbers[3] = {};  // positions, u,v and normals, as doubles
    ObjCorner* corners = nullptr;
    ObjFace* faces = nullptr;
    size_t room[5] = {};      // of each table: doubles, corners, faces
    size_t used[5] = {};
    size_t firstCorner = 0;   // the model's index of corners[0]
};

class Reader {
public:
    Reader(const std::string& path, const char* text, size_t size, ObjModel* model, std::string* error);

    // The whole text: false with one line naming the file and the line.
    bool Read();
    // One part of a larger text: positions, u,v, normals and faces with
    // positive indices only, into place; false at anything else, or at
    // more than place has room for.
    bool ReadPart(const char* p, const char* end, PartPlace* place);
    int64_t Largest(int kind) const { return forward_[kind].largest; }

private:
    void Reserve(const char* p, const char* end);
    void Take(const char** p, const char* end, const char** newline);
    void Mark(const char* p);
    bool Fail(const std::string& why);
    bool FailAt(size_t lineNumber, const char* begin, const char* end, const std::string& why);
    bool Numbers(const char* p, int least, int most, int kept, int table, const char* what);
    size_t Held(int table) const;
    // A corner or face to the model's table, or to its place in a part:
    // false when the part has no more room.
    template <typename T>
    bool Put(std::vector<T>& whole, T* PartPlace::*room, PartPlace::Table table, const T& item);
    bool Face(const char* p);
    bool Corner(const char** at, ObjCorner* corner, bool* textured);
    bool Resolve(int kind, int64_t given, const char* written, const char* writtenEnd, int* index);

    std::string shownPath_;
    const char* text_;
    size_t size_;
    ObjModel* m_;
    std::string* error_;
    Progress progress_;
    bool part_ = false;  // one part of a text read on several threads
    PartPlace* place_ = nullptr;  // where a part's tables go
    size_t nextMark_ = OBJ_MARK_SPACING;  // where the next mark goes, from text_

    size_t lineNumber_ = 0;
    const char* line_ = nullptr;
    const char* lineEnd_ = nullptr;

    std::string groupName_;
    bool groupChanged_ = true;
    std::string materialName_;
    bool materialChanged_ = true;
    int group_ = -1;
    int material_ = -1;
    std::unordered_map<std::string, int> materialByName_;

    // The largest positive index of each kind, and the first line that
    // named it: an entry may come after the face that refers to it.
    struct Forward {
        int64_t largest = 0;
        size_t lineNumber = 0;
        size_t begin = 0, end = 0;
    } forward_[3];
};

// A large text read in parts on a few threads, when it holds nothing but
// positions, u,v, normals and faces with positive indices that the file
// holds: the model is then the one a single pass makes. False, with
// *model untouched, when the text is not such or is not large.
bool ReadInParts(const std::string& path, const char* text, size_t size, ObjModel* model);

#endif
