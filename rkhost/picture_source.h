// The picture's source of a run: the model as its file gave it (before the
// run) and the host's records as they are now (after), neither copied.
#ifndef RKHOST_PICTURE_SOURCE_H
#define RKHOST_PICTURE_SOURCE_H

#include "obj_model.h"
#include "picture.h"

#include <vector>

struct RunPicture {
    const ObjModel* model = nullptr;
    const ModelRecords* records = nullptr;
    std::vector<bool> selected;  // by corner
};

// chosen: the selected vertex records.
PictureSource SourceOfRun(RunPicture* run, const ObjModel& model, const ModelRecords& records,
                          const std::vector<RecordHandle>& chosen);

#endif
