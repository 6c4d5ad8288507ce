// A model's materials: its mtllib files' newmtl and map_Kd statements.
#ifndef RKHOST_OBJ_MATERIALS_H
#define RKHOST_OBJ_MATERIALS_H

#include "obj_model.h"

#include <string>

// A file name as a model file writes it (mtllib, map_Kd), made a path of
// this system: "\" separates folders on every platform, as the tools that
// write such files mean it, and a relative name is taken from folder.
std::string ModelFilePath(const std::string& folder, const std::string& name);

// Reads the libraries that model, read from path, names (unless
// readLibraries is false, as for text that names no real files): each face with
// u,v takes its material's index in the libraries, 0 when it has none or
// the libraries do not define it, and each material its map_Kd image. A
// missing library is a warning; one that cannot be read, an error.
bool ReadMaterials(const std::string& path, bool readLibraries, ObjModel* model, std::string* error);

#endif
