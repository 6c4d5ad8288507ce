// Fuzzes what rkhost reads from outside: the first line is a selection
// list, the rest an OBJ model. Whatever the bytes, reading either refuses
// with a reason or yields a model that builds, selects and writes back.
#include "obj_model.h"
#include "rkstandin.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input((const char*)data, size);
    size_t newline = input.find('\n');
    std::string list = input.substr(0, newline);
    std::string text = newline == std::string::npos ? std::string() : input.substr(newline + 1);

    ObjModel model;
    std::string error;
    if (!ReadObjText("fuzz.obj", text, &model, &error)) {
        if (error.rfind("fuzz.obj: ", 0) != 0)
            std::abort();  // every refusal names the file
        return 0;
    }
    ModelRecords records = BuildDatabase(model);
    std::vector<int> indices;
    if (ParseIndexList(list, (int)(model.positions.size() / 3), &indices, &error)) {
        for (int i : indices)
            if (i < 1 || (size_t)i > model.positions.size() / 3)
                std::abort();
        for (size_t c = 0; c < model.corners.size(); ++c)
            for (int i : indices)
                if (model.corners[c].position == i - 1)
                    rksSelect(records.db, records.corners[c]);
    }
    if (!WriteObj("fuzz_out.obj", model, records, &error))
        std::abort();
    ObjModel again;
    if (!ReadObj("fuzz_out.obj", &again, &error) || again.faces.size() != model.faces.size())
        std::abort();  // what rkhost writes, it reads back
    rksCloseDatabase(records.db);
    return 0;
}
