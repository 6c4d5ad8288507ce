// Bytes from outside (file lines, paths, plug-in messages) shown as one
// readable line, or as a JSON string that is valid for any bytes.
#ifndef RKHOST_PRINTABLE_H
#define RKHOST_PRINTABLE_H

#include <cstddef>
#include <string>

// The length of the well-formed UTF-8 sequence at p (1 for ASCII), or 0.
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end);

// Valid UTF-8 as it is; a control byte, DEL, a backslash or a byte that is
// not UTF-8 as \xNN (tab as \t), and a double quote as \" when quoted.
std::string PrintableText(const std::string& bytes, bool quoted = false);

// A JSON string: valid UTF-8 as it is, control bytes as \u00NN, and each
// byte that is not UTF-8 as the lone surrogate \udcNN (as Python's
// surrogateescape does), so that the bytes can be told back.
std::string JsonQuoted(const std::string& bytes);

#endif
