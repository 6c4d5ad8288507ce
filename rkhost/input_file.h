// Files read whole: only a regular file, and never more than its size.
#ifndef RKHOST_INPUT_FILE_H
#define RKHOST_INPUT_FILE_H

#include <string>
#include <vector>

// The folder part of path, with its last separator ("dir/" of "dir/a.obj"),
// or empty for a bare name. The path is the platform's own: "\" separates
// folders on Windows only.
std::string FolderOf(const std::string& path);

// What kind of thing lies at path when it is not a regular file ("a
// directory", "a FIFO", "a character device", ...), or empty.
std::string NotAFileKind(int mode);

// Reads path into *bytes; false with "PATH: REASON" in *error. A device,
// FIFO or directory is named as such without being opened for reading, so
// that none can block or grow without end.
bool ReadRegularFile(const std::string& path, std::string* bytes, std::string* error);

// A file's bytes, mapped where the system allows it (the model is read
// where it lies, with no copy), else read. A mapped file that another
// process cuts short does not end rkhost: the pages past its new end read
// as zeros, and BytesWereCut says so, for the reader and the writer to
// refuse what they made of them.
struct FileBytes {
    const char* data = nullptr;
    size_t size = 0;
    std::string owned;
    void* mapped = nullptr;
    int watch = -1;  // its slot among the watched mappings
    // Which file it is, to see its size now (by path: a child process
    // may close what descriptors it inherits).
    std::string path;
    unsigned long long device = 0, inode = 0;
    // Where no mapped page can be let go (Windows): the file, kept open
    // for as long as the bytes are, so that once LetGoOfText has given the
    // text back TextPiece can read it again.
    int descriptor = -1;
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();
};
bool MapRegularFile(const std::string& path, FileBytes* bytes, std::string* error);

// Whether the mapped file was cut short since it was mapped: a page was
// found gone, or it is now shorter.
bool BytesWereCut(const FileBytes& bytes);

// Once the text is read: its pages let go where it is mapped, and where
// that cannot be (Windows) the text itself given back, data then null.
// TextPiece reads any part of it again.
void LetGoOfText(FileBytes* bytes);
// The bytes from from to to of the text: where they lie, or read again
// from the file into *buffer. Null when they cannot be read again (the
// file was cut short since).
const char* TextPiece(const FileBytes& bytes, size_t from, size_t to, std::vector<char>* buffer);

// Lets go of the resident pages of a mapped file's first size bytes, whole
// pages only: they are read from the file again if looked at. Nothing for
// bytes that were read.
void ReleasePages(void* mapped, size_t size);
// The same for the bytes from from to to: the whole pages among them.
void ReleasePages(void* mapped, size_t from, size_t to);
// The pages of a mapped file of size bytes that hold any byte from from to
// to: for bytes looked at, not to be needed again.
void ReleaseLookedPages(void* mapped, size_t size, size_t from, size_t to);

#endif
