// The stand-in host's own logic: the record hierarchy, attribute lists,
// selection lists, properties, messages and the memory ledger.
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <map>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif
#include <string>

namespace {

using StandinRecords = StandinTest;

// Two plug-ins loaded and started, a tool each: two owners of properties.
bool LoadTwoPlugins(PluginHandle* one, PluginHandle* two, std::string* error)
{
    char text[512] = "";
    *one = rksLoadPlugin(ModulePath("average_vertices").c_str(), text, sizeof text);
    *two = *one ? rksLoadPlugin(ModulePath("broken_two_messages").c_str(), text, sizeof text) : nullptr;
    *error = text;
    return *two != nullptr && rksInitPlugin(*one) == 1 && rksInitPlugin(*two) == 1;
}

// Both polygons exist before the late vertex is added, so the test also shows that adding to the
// first one leaves the sibling links intact.
TEST_F(StandinRecords, TheHierarchyWalksDatabasePolygonsAndVerticesInOrder)
{
    RecordHandle db = rksNewDatabase();
    RecordHandle a = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}});
    RecordHandle b = AddPolygon(db, -1, {{5, 0, 0, 0, 0}, {6, 0, 0, 0, 0}});
    // A vertex added to an earlier polygon goes to its end.
    RecordHandle late = rksAddVertex(a, 0, 1, 0, 0, 0);

    EXPECT_EQ(rkGetCode(db), CODE_DATABASE);
    EXPECT_EQ(rkGetCode(a), CODE_POLYGON);
    EXPECT_EQ(rkCountChild(db), 2);
    EXPECT_EQ(rkGetChild(db), a);
    EXPECT_EQ(rkGetNext(a), b);
    EXPECT_EQ(rkGetNext(b), nullptr);
    EXPECT_EQ(rkGetParent(a), db);
    EXPECT_EQ(rkGetParent(db), nullptr);
    EXPECT_EQ(rkCountChild(a), 4);
    std::vector<double> xs;
    // Besides collecting x, the loop checks that each vertex is a leaf that leads back to its own
    // polygon.
    for (RecordHandle v = rkGetChild(a); v != nullptr; v = rkGetNext(v)) {
        EXPECT_EQ(rkGetCode(v), CODE_VERTEX);
        EXPECT_EQ(rkGetParent(v), a);
        EXPECT_EQ(rkGetChild(v), nullptr);
        EXPECT_EQ(rkCountChild(v), 0);
        xs.push_back(PositionOf(v).x);
    }
    // The late vertex has x = 0 and comes last. Put at the front it would give 0, 0, 1, 1.
    EXPECT_EQ(xs, (std::vector<double>{0, 1, 1, 0}));
    EXPECT_EQ(rkGetNext(late), nullptr);
    EXPECT_EQ(rkCountChild(b), 2);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

TEST_F(StandinRecords, CoordinatesAreSixtyFourBitAndTextureCoordinatesThirtyTwo)
{
    RecordHandle db = rksNewDatabase();
    RecordHandle v = rkGetChild(AddPolygon(db, 0, {{0, 0, 0, 0, 0}}));
    // None of these values survives a trip through a float: 0.1 and 1/3 would lose digits and
    // -1e300 would overflow. The exact comparisons below therefore prove 64-bit storage.
    EXPECT_EQ(rkSetVtxCoord(v, 0.1, -1e300, 1.0 / 3.0), 1);
    double x, y, z;
    EXPECT_EQ(rkGetVtxCoord(v, &x, &y, &z), 1);
    EXPECT_EQ(x, 0.1);
    EXPECT_EQ(y, -1e300);
    EXPECT_EQ(z, 1.0 / 3.0);
    // The values are passed as doubles, since variadic arguments promote floats anyway. The return
    // value counts the attributes handled, and the closing 0 ends the list.
    EXPECT_EQ(rkSetAttList(v, ATTR_VERTEX_U, 0.1, ATTR_VERTEX_V, 1.0 / 3.0, 0), 2);
    float u = 0, w = 0;
    // The getter takes pointers to float, so each value comes back rounded to 32 bits, which the
    // comparisons with 0.1f and the cast third expect.
    EXPECT_EQ(rkGetAttList(v, ATTR_VERTEX_U, &u, ATTR_VERTEX_V, &w, 0), 2);
    EXPECT_EQ(u, 0.1f);
    EXPECT_EQ(w, (float)(1.0 / 3.0));
}

TEST_F(StandinRecords, AttributeListsStopAtAnUnknownOrMissingCode)
{
    RecordHandle db = rksNewDatabase();
    RecordHandle poly = AddPolygon(db, 7, {{0, 0, 0, 0.25f, 0.75f}});
    RecordHandle v = rkGetChild(poly);
    // These starting values cannot come from the model, so finding them again later shows that
    // nothing was written.
    int32_t index = -99;
    float u = -1, w = -1;

    EXPECT_EQ(rkGetAttList(poly, ATTR_POLY_TEXTURE, &index, 0), 1);
    EXPECT_EQ(index, 7);
    EXPECT_EQ(rkGetAttList(poly, ATTR_VERTEX_U, &u, 0), 0) << "a polygon has no u";
    EXPECT_EQ(u, -1.0f);
    EXPECT_EQ(rkGetAttList(v, ATTR_POLY_TEXTURE, &index, 0), 0) << "a vertex has no texture index";
    // The list stops at 1234 with one value fetched, so w keeps its -1 although its code is valid.
    EXPECT_EQ(rkGetAttList(v, ATTR_VERTEX_U, &u, 1234, &index, ATTR_VERTEX_V, &w, 0), 1);
    EXPECT_EQ(u, 0.25f);
    EXPECT_EQ(w, -1.0f) << "nothing after the unknown code is read";
    // The codes may come in any order; here v is asked for before u.
    EXPECT_EQ(rkGetAttList(v, ATTR_VERTEX_V, &w, ATTR_VERTEX_U, &u, 0), 2);
    EXPECT_EQ(w, 0.75f);

    // The texture index is passed as an int, unlike the doubles for u and v. An argument of the
    // wrong type would be undefined behaviour in a variadic call.
    EXPECT_EQ(rkSetAttList(poly, ATTR_POLY_TEXTURE, -1, 0), 1);
    EXPECT_EQ(rksPolygonTexture(poly), -1);
    // The result 1 accounts for u, which stands before the unknown code; a list that stops early
    // is not rolled back.
    EXPECT_EQ(rkSetAttList(v, ATTR_VERTEX_U, 0.5, 999, 1.0, ATTR_VERTEX_V, 0.5, 0), 1);
    EXPECT_EQ(TexCoordOf(v).v, 0.75f) << "nothing after the unknown code is set";
    // Unknown and mismatched codes show only in the returned count and are not recorded as
    // breaches.
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// The usual lists take a short way in; longer ones, whose later values are
// passed on the stack, and the usual ones with a bad argument, still take
// the whole list.
TEST_F(StandinRecords, AttributeListsOfEveryLengthAndTheirBreaches)
{
    RecordHandle db = rksNewDatabase();
    RecordHandle poly = AddPolygon(db, 3, {{0, 0, 0, 0.25f, 0.75f}});
    RecordHandle v = rkGetChild(poly);
    // Each pair gets its own slots, so a pointer that was skipped or mixed up further down the
    // list would leave a -1 behind.
    float u[3] = {-1, -1, -1}, w[3] = {-1, -1, -1};
    int32_t index = -99;

    EXPECT_EQ(rkGetAttList(v, ATTR_VERTEX_U, &u[0], ATTR_VERTEX_V, &w[0], ATTR_VERTEX_U, &u[1], ATTR_VERTEX_V, &w[1],
                           ATTR_VERTEX_U, &u[2], ATTR_VERTEX_V, &w[2], 0),
              6);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(u[i], 0.25f) << i;
        EXPECT_EQ(w[i], 0.75f) << i;
    }
    // Ten values: more than the registers hold, in both kinds.
    EXPECT_EQ(rkSetAttList(v, ATTR_VERTEX_U, 0.5, ATTR_VERTEX_V, 0.5, ATTR_VERTEX_U, 0.5, ATTR_VERTEX_V, 0.5,
                           ATTR_VERTEX_U, 0.5, ATTR_VERTEX_V, 0.5, ATTR_VERTEX_U, 0.5, ATTR_VERTEX_V, 0.5,
                           ATTR_VERTEX_U, 0.125, ATTR_VERTEX_V, 0.625, 0),
              10);
    // Only the last pair differs from the 0.5 before it, so these values prove that the list was
    // read to its end. Both are exact in binary.
    EXPECT_EQ(TexCoordOf(v).u, 0.125f);
    EXPECT_EQ(TexCoordOf(v).v, 0.625f);
    // The same code twice is not an error; each occurrence is fetched and counted.
    EXPECT_EQ(rkGetAttList(poly, ATTR_POLY_TEXTURE, &index, ATTR_POLY_TEXTURE, &index, 0), 2);
    EXPECT_EQ(index, 3);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();

    // A null breach means the list must stop short without a complaint. The calls are plain
    // function pointers, so the lambdas cannot capture and get both records as arguments.
    struct BadList {
        const char* name;
        int (*call)(RecordHandle v, RecordHandle poly);
        int done;  // values fetched or set before the list stopped
        const char* breach;
    };
    // The count shows where each list stopped: with a null v, u has already been fetched and the
    // result is 1, while a null u stops at 0 even though v's pointer is good.
    const BadList cases[] = {
        {"null u", [](RecordHandle v, RecordHandle) { float x; return rkGetAttList(v, ATTR_VERTEX_U, nullptr, ATTR_VERTEX_V, &x, 0); },
         0, "rkGetAttList was given a null pointer for attribute 2546."},
        {"null v", [](RecordHandle v, RecordHandle) { float x; return rkGetAttList(v, ATTR_VERTEX_U, &x, ATTR_VERTEX_V, nullptr, 0); },
         1, "rkGetAttList was given a null pointer for attribute 2549."},
        {"null index", [](RecordHandle, RecordHandle p) { return rkGetAttList(p, ATTR_POLY_TEXTURE, nullptr, 0); },
         0, "rkGetAttList was given a null pointer for attribute 2501."},
        {"u of a polygon", [](RecordHandle, RecordHandle p) { float x, y; return rkGetAttList(p, ATTR_VERTEX_U, &x, ATTR_VERTEX_V, &y, 0); },
         0, nullptr},
        {"set u of a polygon", [](RecordHandle, RecordHandle p) { return rkSetAttList(p, ATTR_VERTEX_U, 0.5, ATTR_VERTEX_V, 0.5, 0); },
         0, nullptr},
        {"null record", [](RecordHandle, RecordHandle) { float x, y; return rkGetAttList(nullptr, ATTR_VERTEX_U, &x, ATTR_VERTEX_V, &y, 0); },
         0, "rkGetAttList was given a null record."},
        {"set on a null record", [](RecordHandle, RecordHandle) { return rkSetAttList(nullptr, ATTR_VERTEX_U, 0.5, ATTR_VERTEX_V, 0.5, 0); },
         0, "rkSetAttList was given a null record."},
        {"texture of a null record", [](RecordHandle, RecordHandle) { int32_t i; return rkGetAttList(nullptr, ATTR_POLY_TEXTURE, &i, 0); },
         0, "rkGetAttList was given a null record."},
    };
    for (const BadList& c : cases) {
        // Each case starts from zero, so breach 0 below belongs to this case.
        rksClearBreaches();
        EXPECT_EQ(c.call(v, poly), c.done) << c.name;
        if (c.breach == nullptr) {
            EXPECT_EQ(rksBreachCount(), 0) << c.name << ": " << Breaches();
        } else {
            // Must be an ASSERT, because the next line reads the first breach.
            ASSERT_EQ(rksBreachCount(), 1) << c.name << ": " << Breaches();
            EXPECT_STREQ(rksBreach(0), c.breach) << c.name;
        }
    }
    EXPECT_EQ(TexCoordOf(v).u, 0.125f) << "nothing was set on a failed list";
    rksClearBreaches();
}

TEST_F(StandinRecords, EverySelectionListIsFreshAndAtItsStart)
{
    RecordHandle db = rksNewDatabase();
    RecordHandle poly = AddPolygon(db, 0, {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {2, 0, 0, 0, 0}});
    RecordHandle v0 = rkGetChild(poly), v1 = rkGetNext(v0), v2 = rkGetNext(v1);
    // Selecting v2 before v0 makes the selection order differ from the model order, so a list
    // built from the hierarchy would fail.
    rksSelect(db, v2);
    rksSelect(db, v0);
    rksSelect(db, v2);  // already selected: the order stays
    RecordList first = rkGetSelectList(db);
    EXPECT_EQ(rkGetRecListCount(first), 2);
    // Moves the first list one record on; the checks after v1 is selected continue from this
    // place.
    EXPECT_EQ(rkGetNextRecInList(first, nullptr), v2);

    // A second list starts at the start, whatever the first has done.
    RecordList second = rkGetSelectList(db);
    EXPECT_EQ(rkGetNextRecInList(second, nullptr), v2);
    EXPECT_EQ(rkGetNextRecInList(second, nullptr), v0);
    // The end is stable: asking again still gives null, until a reset goes back to the start.
    EXPECT_EQ(rkGetNextRecInList(second, nullptr), nullptr);
    EXPECT_EQ(rkGetNextRecInList(second, nullptr), nullptr);
    rkResetRecList(second);
    EXPECT_EQ(rkGetNextRecInList(second, nullptr), v2);

    // A list keeps the selection it was taken from.
    rksSelect(db, v1);
    EXPECT_EQ(rkGetRecListCount(first), 2);
    // The first list goes on after v2 and never meets v1, which was selected after it was made.
    EXPECT_EQ(rkGetNextRecInList(first, nullptr), v0);
    EXPECT_EQ(rkGetNextRecInList(first, nullptr), nullptr);
    RecordList third = rkGetSelectList(db);
    EXPECT_EQ(rkGetRecListCount(third), 3);
    // Clearing the selection leaves the third list with its three records.
    rksClearSelection(db);
    EXPECT_EQ(rkGetRecListCount(third), 3);
    RecordList empty = rkGetSelectList(db);
    EXPECT_EQ(rkGetRecListCount(empty), 0);
    EXPECT_EQ(rkGetNextRecInList(empty, nullptr), nullptr);

    // The empty list counts as live as well and has to be freed like the others.
    EXPECT_EQ(rksLiveLists(), 4);
    for (RecordList l : {first, second, third, empty})
        rkFreeRecList(l);
    EXPECT_EQ(rksLiveLists(), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

TEST_F(StandinRecords, PropertiesAreKeyedByToolRecordAndName)
{
    PluginHandle one, two;
    std::string error;
    ASSERT_TRUE(LoadTwoPlugins(&one, &two, &error)) << error;
    ToolHandle a = rksTool(one, 0), b = rksTool(two, 0);
    RecordHandle db = rksNewDatabase();
    RecordHandle p = AddPolygon(db, 0, {}), q = AddPolygon(db, 0, {});
    int x = 1, y = 2, z = 3;

    EXPECT_EQ(rkRecGetProperty(a, p, "Matrix"), nullptr);
    EXPECT_EQ(rkRecPutProperty(a, p, "Matrix", &x), 1);
    EXPECT_EQ(rkRecPutProperty(b, p, "Matrix", &y), 1);
    EXPECT_EQ(rkRecPutProperty(a, p, "Other", &z), 1);
    EXPECT_EQ(rkRecGetProperty(a, p, "Matrix"), &x);
    EXPECT_EQ(rkRecGetProperty(b, p, "Matrix"), &y);
    EXPECT_EQ(rkRecGetProperty(a, p, "Other"), &z);
    EXPECT_EQ(rkRecGetProperty(a, q, "Matrix"), nullptr);
    EXPECT_EQ(rksPropertyCount(), 3);
    EXPECT_EQ(rkRecPutProperty(a, p, "Matrix", &z), 1) << "a second put replaces the value";
    EXPECT_EQ(rkRecGetProperty(a, p, "Matrix"), &z);
    EXPECT_EQ(rksPropertyCount(), 3);

    EXPECT_EQ(rkRecDeleteProperty(a, p, "Matrix"), 1);
    EXPECT_EQ(rkRecDeleteProperty(a, p, "Matrix"), 0);
    EXPECT_EQ(rkRecGetProperty(a, p, "Matrix"), nullptr);
    EXPECT_EQ(rkRecGetProperty(b, p, "Matrix"), &y);
    rkRecDeleteProperty(b, p, "Matrix");
    rkRecDeleteProperty(a, p, "Other");
    EXPECT_EQ(rksPropertyCount(), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// What an exported string of a module that the host has loaded points to:
// the module's own constant data.
static const char* ModuleString(const std::string& path, const char* symbol)
{
#if defined(_WIN32)
    // GetModuleHandleA adds no reference to the module, so there is nothing to release on this
    // branch.
    HMODULE module = GetModuleHandleA(path.c_str());
    // The exported symbol is a pointer variable, so the lookup yields the address of a pointer,
    // and one more dereference gives the text.
    const char* const* text = module ? (const char* const*)(void*)GetProcAddress(module, symbol) : nullptr;
#else
    // RTLD_NOLOAD finds the module only if it is already loaded, but still adds a reference, hence
    // the dlclose below.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    const char* const* text = module ? (const char* const*)dlsym(module, symbol) : nullptr;
    if (module)
        dlclose(module);  // the host's own load keeps it
#endif
    // The returned text lies inside the module, so it is valid only as long as the host keeps the
    // module loaded.
    return text ? *text : nullptr;
}

// The two plug-ins as owners of properties, and a name in the first's
// constant data, which the property calls take by their usual path, with
// a copy of its text elsewhere, which they take by the full one.
struct PropertyOwners {
    PluginHandle one = nullptr, two = nullptr;
    const char* constant = nullptr;
    std::string copy;
};

bool LoadPropertyOwners(PropertyOwners* o, std::string* error)
{
    if (!LoadTwoPlugins(&o->one, &o->two, error))
        return false;
    o->constant = ModuleString(ModulePath("average_vertices"), "rkpVendor");
    if (o->constant == nullptr) {
        *error = "the plug-in's rkpVendor was not found in its constant data";
        return false;
    }
    o->copy = o->constant;
    return true;
}

// The records a chunk holds, and polygons enough to fill three chunks.
const int CHUNK_RECORDS = 8192;
std::vector<RecordHandle> ThreeChunksOfPolygons(RecordHandle db)
{
    std::vector<RecordHandle> polygons;
    while (polygons.size() < 3 * CHUNK_RECORDS)
        polygons.push_back(AddPolygon(db, 0, {}));
    return polygons;
}

// A name is matched by its text, wherever it lies: in the plug-in's
// constant data, as a plug-in passes its own literal, the same pointer is
// the same name; in writable memory the text at a pointer may change.
TEST_F(StandinRecords, PropertyNamesAreMatchedByTheirText)
{
    char error[512] = "";
    PluginHandle one = rksLoadPlugin(ModulePath("average_vertices").c_str(), error, sizeof error);
    ASSERT_TRUE(one) << error;
    ASSERT_EQ(rksInitPlugin(one), 1);
    ToolHandle a = rksTool(one, 0);
    RecordHandle db = rksNewDatabase();
    RecordHandle p = AddPolygon(db, 0, {});
    int x = 1, y = 2;

    const char* constant = ModuleString(ModulePath("average_vertices"), "rkpVendor");
    ASSERT_NE(constant, nullptr);
    // The same text at another address: every lookup through copy must find what was stored
    // through constant.
    std::string copy = constant;
    EXPECT_EQ(rkRecPutProperty(a, p, constant, &x), 1);
    EXPECT_EQ(rkRecGetProperty(a, p, constant), &x);
    EXPECT_EQ(rkRecGetProperty(a, p, copy.c_str()), &x);
    EXPECT_EQ(rkRecPutProperty(a, p, constant, &y), 1);
    // The replacement made through one pointer is visible through the other, so both lead to a
    // single entry.
    EXPECT_EQ(rkRecGetProperty(a, p, copy.c_str()), &y);
    EXPECT_EQ(rkRecDeleteProperty(a, p, constant), 1);
    EXPECT_EQ(rkRecGetProperty(a, p, constant), nullptr);
    EXPECT_EQ(rksPropertyCount(), 0);

    // Eight bytes hold "Matrix" with its terminator, and the shorter "Other" that overwrites it
    // later.
    char name[8] = "Matrix";
    EXPECT_EQ(rkRecPutProperty(a, p, name, &x), 1);
    EXPECT_EQ(rkRecGetProperty(a, p, name), &x);
    std::strcpy(name, "Other");
    // A host that remembered only the pointer would wrongly return &x here.
    EXPECT_EQ(rkRecGetProperty(a, p, name), nullptr) << "the text at the pointer changed";
    EXPECT_EQ(rkRecDeleteProperty(a, p, name), 0);
    EXPECT_EQ(rkRecPutProperty(a, p, name, &y), 1);
    // The first property is still found under its old text, although the buffer it was named from
    // now reads "Other".
    EXPECT_EQ(rkRecGetProperty(a, p, "Matrix"), &x);
    EXPECT_EQ(rkRecGetProperty(a, p, name), &y);
    EXPECT_EQ(rksPropertyCount(), 2);
    EXPECT_EQ(rkRecDeleteProperty(a, p, "Matrix"), 1);
    EXPECT_EQ(rkRecDeleteProperty(a, p, name), 1);
    EXPECT_EQ(rksPropertyCount(), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// Every property call checks its record, its tool and its name, also when
// the key is the one the calls before it used: the tool last seen with a
// name in a plug-in's constant data takes a shorter path than a name the
// plug-in could have written. A null name is told whatever the record
// holds: a property, none, or none in its whole chunk.
TEST_F(StandinRecords, PropertyCallsTellEachBadArgumentOnEitherPath)
{
    PluginHandle one, two;
    std::string error;
    ASSERT_TRUE(LoadTwoPlugins(&one, &two, &error)) << error;
    ToolHandle a = rksTool(one, 0), dead = rksTool(two, 0);
    rksExitPlugin(two);
    rksUnloadPlugin(two);
    RecordHandle closedDb = rksNewDatabase();
    RecordHandle stale = AddPolygon(closedDb, 0, {});
    rksCloseDatabase(closedDb);
    RecordHandle db = rksNewDatabase();
    RecordHandle p = AddPolygon(db, 0, {}), none = AddPolygon(db, 0, {});
    RecordHandle noneInChunk = AddPolygon(rksNewDatabase(), 0, {});
    const char* constant = ModuleString(ModulePath("average_vertices"), "rkpVendor");
    ASSERT_NE(constant, nullptr);
    std::string copy = constant;
    int x = 1;
    ASSERT_EQ(rkRecPutProperty(a, p, constant, &x), 1);
    rksClearBreaches();

    struct Bad {
        const char* what;
        ToolHandle tool;
        RecordHandle rec;
        bool nullName;
        const char* sentence;
    };
    const Bad bads[] = {
        {"a null record", a, nullptr, false, " was given a null record."},
        {"a record of a closed database", a, stale, false, " was given a record of a database that was closed."},
        {"a tool of an unloaded plug-in", dead, p, false, " was given a tool handle that is not a registered tool."},
        {"a null name", a, p, true, " was given a null property name."},
        {"a null name on a record with none", a, none, true, " was given a null property name."},
        {"a null name on a record whose chunk has none", a, noneInChunk, true, " was given a null property name."},
    };
    const char* callNames[] = {"rkRecGetProperty", "rkRecPutProperty", "rkRecDeleteProperty"};
    for (const char* name : {constant, copy.c_str()})
        for (const Bad& bad : bads)
            for (int call = 0; call < 3; ++call) {
                const std::string which = std::string(callNames[call]) + " with " + bad.what + ", name " +
                                          (name == constant ? "in constant data" : "in writable memory");
                // The call before sets the usual key.
                ASSERT_EQ(rkRecGetProperty(a, p, name), &x) << which;
                const char* given = bad.nullName ? nullptr : name;
                long result = call == 0   ? (long)(rkRecGetProperty(bad.tool, bad.rec, given) != nullptr)
                              : call == 1 ? (long)rkRecPutProperty(bad.tool, bad.rec, given, &x)
                                          : (long)rkRecDeleteProperty(bad.tool, bad.rec, given);
                EXPECT_EQ(result, 0) << which;
                ASSERT_EQ(rksBreachCount(), 1) << which << "\n" << Breaches();
                EXPECT_EQ(std::string(rksBreach(0)), callNames[call] + std::string(bad.sentence)) << which;
                EXPECT_EQ(rkRecGetProperty(a, p, name), &x) << which;
                EXPECT_EQ(rksPropertyCount(), 1) << which;
                rksClearBreaches();
            }
    EXPECT_EQ(rkRecDeleteProperty(a, p, constant), 1);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// Properties on the records of more than one chunk (8,192 records each),
// several on a record, put, replaced and deleted in an order that unlinks
// them from the middle of a record's list, reuses what was deleted and
// outgrows the room the host first set aside. Every call's result is the
// reference's, whichever path it takes: one name is passed, in runs of
// records, from the plug-in's constant data and from a copy.
TEST_F(StandinRecords, PropertiesKeepTheirKeysThroughManyPutsAndDeletes)
{
    PropertyOwners o;
    std::string error;
    ASSERT_TRUE(LoadPropertyOwners(&o, &error)) << error;
    const char* constant = o.constant;
    const std::string& copy = o.copy;
    const ToolHandle tools[2] = {rksTool(o.one, 0), rksTool(o.two, 0)};

    RecordHandle db = rksNewDatabase();
    std::vector<RecordHandle> records{db};  // the database's own record too
    while (records.size() < 8192 + 41)
        records.push_back(AddPolygon(db, 0, {}));
    const int n = (int)records.size();
    // Key k: tool k / 2, and name k % 2, the constant's text or "Other".
    auto nameOf = [&](int key, int r) { return key % 2 == 1 ? "Other" : r / 100 % 3 == 2 ? copy.c_str() : constant; };
    std::map<std::pair<int, int>, void*> expected;
    std::vector<int> values((size_t)(8 * n));
    int wrong = 0;
    std::string first;
    auto tell = [&](const std::string& what, int r, int key) {
        if (wrong++ == 0)
            first = what + " " + std::to_string(r) + "/" + std::to_string(key);
    };
    auto put = [&](int r, int key, int value) {
        void* v = &values[(size_t)value];
        if (rkRecPutProperty(tools[key / 2], records[(size_t)r], nameOf(key, r), v) != 1)
            tell("put", r, key);
        expected[{r, key}] = v;
    };
    auto del = [&](int r, int key) {
        int want = (int)expected.erase({r, key});
        if (rkRecDeleteProperty(tools[key / 2], records[(size_t)r], nameOf(key, r)) != want)
            tell("delete", r, key);
    };
    auto check = [&](const char* when) {
        for (int key = 0; key < 4; ++key)
            for (int r = 0; r < n; ++r) {
                auto it = expected.find({r, key});
                void* want = it == expected.end() ? nullptr : it->second;
                if (rkRecGetProperty(tools[key / 2], records[(size_t)r], nameOf(key, r)) != want)
                    tell(std::string(when) + ": get", r, key);
            }
        EXPECT_EQ(rksPropertyCount(), (int)expected.size()) << when;
    };

    // Put in this order, a record's list is key 1, key 2, key 0.
    for (int r = 0; r < n; ++r)
        put(r, 0, r);
    for (int r = 0; r < n; r += 3)
        put(r, 2, n + r);
    for (int r = 0; r < n; r += 5)
        put(r, 1, 2 * n + r);
    check("after the first puts");
    for (int r = 0; r < n; r += 2)
        del(r, 0);
    for (int r = 3; r < n; r += 6)
        del(r, 2);
    check("after the first deletes");
    for (int r = 0; r < n; r += 4)
        put(r, 0, 3 * n + r);
    for (int r = 0; r < n; ++r)
        put(r, 3, 4 * n + r);
    for (int r = 0; r < n; r += 10)
        put(r, 1, 5 * n + r);
    for (int r = 0; r < n; r += 7)
        put(r, 0, 6 * n + r);
    check("after the second puts");
    for (int key : {2, 0, 3, 1})
        for (int r = n - 1; r >= 0; --r)
            del(r, key);
    check("after deleting them all");
    EXPECT_EQ(wrong, 0) << "first: " << first;
    EXPECT_EQ(rksPropertyCount(), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// Chunks with no property yet share one empty block: whatever is put on
// and taken off the records of other chunks, by either path, a record of
// such a chunk has none, and a put there takes a block of its own.
TEST_F(StandinRecords, AChunkWithNoPropertiesHasNoneWhateverTheOthersHold)
{
    PropertyOwners o;
    std::string error;
    ASSERT_TRUE(LoadPropertyOwners(&o, &error)) << error;
    const char* constant = o.constant;
    const std::string& copy = o.copy;
    const ToolHandle tool = rksTool(o.one, 0);

    const int chunk = CHUNK_RECORDS;
    std::vector<RecordHandle> polygons = ThreeChunksOfPolygons(rksNewDatabase());
    RecordHandle first = polygons[5], last = polygons[2 * chunk + 5];
    int x = 1, y = 2;
    // Each record of the middle chunk, and the same places in the others.
    auto noneBut = [&](const char* when, std::vector<RecordHandle> holders) {
        int wrong = 0;
        for (int i = 0; i < 3 * chunk; ++i) {
            RecordHandle r = polygons[(size_t)i];
            if (i / chunk != 1 && i % chunk != 5 && i % chunk != 6)
                continue;
            bool held = std::find(holders.begin(), holders.end(), r) != holders.end();
            for (const char* name : {constant, copy.c_str()})
                wrong += !held && rkRecGetProperty(tool, r, name) != nullptr;
        }
        EXPECT_EQ(wrong, 0) << when;
    };

    for (const char* name : {constant, copy.c_str()}) {
        const char* path = name == constant ? "(the usual name)" : "(a copy of it)";
        EXPECT_EQ(rkRecPutProperty(tool, first, name, &x), 1) << path;
        EXPECT_EQ(rkRecPutProperty(tool, first, "Other", &y), 1) << path;
        noneBut("after the puts", {first});
        EXPECT_EQ(rkRecDeleteProperty(tool, polygons[chunk + 5], name), 0) << path;
        EXPECT_EQ(rkRecDeleteProperty(tool, polygons[6], name), 0) << path;
        EXPECT_EQ(rkRecGetProperty(tool, first, name), &x) << path;
        EXPECT_EQ(rkRecDeleteProperty(tool, first, name), 1) << path;
        EXPECT_EQ(rkRecDeleteProperty(tool, first, "Other"), 1) << path;
        EXPECT_EQ(rksPropertyCount(), 0) << path;
        // A database closed gives back the blocks, none holding a property.
        rksCloseDatabase(rksNewDatabase());
        noneBut("after the blocks went", {});
        EXPECT_EQ(rkRecPutProperty(tool, last, name, &y), 1) << path;
        EXPECT_EQ(rkRecPutProperty(tool, first, name, &x), 1) << path;
        noneBut("after the puts on both ends", {first, last});
        EXPECT_EQ(rkRecGetProperty(tool, last, name), &y) << path;
        EXPECT_EQ(rkRecDeleteProperty(tool, last, name), 1) << path;
        EXPECT_EQ(rkRecDeleteProperty(tool, first, name), 1) << path;
        noneBut("after the deletes", {});
    }
    EXPECT_EQ(rksPropertyCount(), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// The blocks given back with no property left serve later puts as new
// ones, on whichever chunk takes them, and so do fresh ones once the host
// has trimmed its memory: a record holds just what was put on it.
TEST_F(StandinRecords, PropertyBlocksKeptForALaterRunServeItAsNew)
{
    PropertyOwners o;
    std::string error;
    ASSERT_TRUE(LoadPropertyOwners(&o, &error)) << error;
    const ToolHandle tool = rksTool(o.one, 0);

    const int chunk = CHUNK_RECORDS;
    std::vector<RecordHandle> polygons = ThreeChunksOfPolygons(rksNewDatabase());
    int values[3] = {};
    for (int round = 0; round < 4; ++round) {
        if (round == 3)
            rksTrimMemory();
        // Another record of each chunk each round; the middle one takes a
        // second property, so that its block grows.
        RecordHandle holders[3];
        for (int c = 0; c < 3; ++c) {
            holders[c] = polygons[(size_t)(c * chunk + (round * 7 + c * 3) % chunk)];
            EXPECT_EQ(rkRecPutProperty(tool, holders[c], o.constant, &values[c]), 1) << "round " << round;
        }
        EXPECT_EQ(rkRecPutProperty(tool, holders[1], "Other", &values[0]), 1) << "round " << round;
        int wrong = 0;
        for (RecordHandle r : polygons) {
            void* want = nullptr;
            for (int c = 0; c < 3; ++c)
                if (r == holders[c])
                    want = &values[c];
            wrong += rkRecGetProperty(tool, r, o.constant) != want;
            wrong += rkRecGetProperty(tool, r, "Other") != (r == holders[1] ? &values[0] : nullptr);
        }
        EXPECT_EQ(wrong, 0) << "round " << round;
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(rkRecDeleteProperty(tool, holders[c], o.constant), 1) << "round " << round;
        EXPECT_EQ(rkRecDeleteProperty(tool, holders[1], "Other"), 1) << "round " << round;
        EXPECT_EQ(rksPropertyCount(), 0) << "round " << round;
        // A database closed gives the blocks back.
        rksCloseDatabase(rksNewDatabase());
    }
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// Each property call is counted once and, while tracing, traced once in
// its place, with its result as untraced, whichever path it takes; while
// names are recorded, each call's name is.
TEST_F(StandinRecords, PropertyCallsAreCountedTracedAndNamedOnEitherPath)
{
    char error[512] = "";
    PluginHandle one = rksLoadPlugin(ModulePath("average_vertices").c_str(), error, sizeof error);
    ASSERT_TRUE(one) << error;
    ASSERT_EQ(rksInitPlugin(one), 1);
    ToolHandle a = rksTool(one, 0);
    const char* constant = ModuleString(ModulePath("average_vertices"), "rkpVendor");
    ASSERT_NE(constant, nullptr);
    const std::string copy = constant;
    RecordHandle db = rksNewDatabase();
    RecordHandle p = AddPolygon(db, 0, {}), q = AddPolygon(db, 0, {});
    int x = 1, y = 2;

    for (bool tracing : {false, true})
        for (bool naming : {false, true})
            for (const char* name : {constant, copy.c_str()}) {
                const std::string which = std::string(tracing ? "traced" : "untraced") +
                                          (naming ? ", names recorded" : "") + ", name " +
                                          (name == constant ? "in constant data" : "in writable memory");
                rksResetCallCounts();
                rksSetCallTrace(tracing);
                rksSetPropertyNameRecord(naming);
                // Twice each, so that the second call finds the key of the first.
                const int expected[] = {RKS_CALL_REC_GET_PROPERTY,    RKS_CALL_REC_GET_PROPERTY,
                                        RKS_CALL_REC_PUT_PROPERTY,    RKS_CALL_REC_PUT_PROPERTY,
                                        RKS_CALL_REC_PUT_PROPERTY,    RKS_CALL_REC_GET_PROPERTY,
                                        RKS_CALL_REC_GET_PROPERTY,    RKS_CALL_REC_DELETE_PROPERTY,
                                        RKS_CALL_REC_DELETE_PROPERTY, RKS_CALL_REC_DELETE_PROPERTY};
                EXPECT_EQ(rkRecGetProperty(a, p, name), nullptr) << which;
                EXPECT_EQ(rkRecGetProperty(a, p, name), nullptr) << which;
                EXPECT_EQ(rkRecPutProperty(a, p, name, &x), 1) << which;
                EXPECT_EQ(rkRecPutProperty(a, q, name, &y), 1) << which;
                EXPECT_EQ(rkRecPutProperty(a, p, name, &y), 1) << which;
                EXPECT_EQ(rkRecGetProperty(a, p, name), &y) << which;
                EXPECT_EQ(rkRecGetProperty(a, q, name), &y) << which;
                EXPECT_EQ(rkRecDeleteProperty(a, p, name), 1) << which;
                EXPECT_EQ(rkRecDeleteProperty(a, p, name), 0) << which;
                EXPECT_EQ(rkRecDeleteProperty(a, q, name), 1) << which;
                EXPECT_EQ(rksCallCount(RKS_CALL_REC_GET_PROPERTY), 4) << which;
                EXPECT_EQ(rksCallCount(RKS_CALL_REC_PUT_PROPERTY), 3) << which;
                EXPECT_EQ(rksCallCount(RKS_CALL_REC_DELETE_PROPERTY), 3) << which;
                std::vector<int> trace;
                for (int i = 0; i < rksCallTraceLength(); ++i)
                    trace.push_back(rksCallTraceAt(i));
                EXPECT_EQ(trace, tracing ? std::vector<int>(std::begin(expected), std::end(expected))
                                         : std::vector<int>{})
                    << which;
                EXPECT_EQ(rksPropertyNameCount(), naming ? 10 : 0) << which;
                for (int i = 0; i < rksPropertyNameCount(); ++i)
                    EXPECT_EQ(std::string(rksPropertyName(i)), copy) << which << ", call " << i;
                EXPECT_EQ(rksPropertyCount(), 0) << which;
            }
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// A plug-in's properties left on records are told at its rkpExit, theirs
// alone; its unloading takes them off, and another plug-in's stay.
TEST_F(StandinRecords, APluginsPropertiesAreToldAtItsExitAndGoWithIt)
{
    PluginHandle one, two;
    std::string error;
    ASSERT_TRUE(LoadTwoPlugins(&one, &two, &error)) << error;
    ToolHandle a = rksTool(one, 0), b = rksTool(two, 0);
    RecordHandle db = rksNewDatabase();
    RecordHandle p = AddPolygon(db, 0, {}), q = AddPolygon(db, 0, {});
    int x = 1, y = 2;
    ASSERT_EQ(rkRecPutProperty(a, p, "Matrix", &x), 1);
    ASSERT_EQ(rkRecPutProperty(b, p, "Matrix", &y), 1);
    ASSERT_EQ(rkRecPutProperty(a, p, "Other", &x), 1);
    ASSERT_EQ(rkRecPutProperty(b, q, "Other", &y), 1);
    ASSERT_EQ(rkRecPutProperty(a, q, "Matrix", &x), 1);

    rksExitPlugin(one);
    ASSERT_EQ(rksBreachCount(), 2) << Breaches();
    EXPECT_EQ(std::string(rksBreach(0)),
              "rkpExit left 5 properties behind, the first property \"Other\" of tool \"Average Vertices\" on "
              "polygon 1.");
    EXPECT_EQ(std::string(rksBreach(1)),
              "After rkpExit, plug-in \"Average Vertices\" leaves 3 properties on records, the first property "
              "\"Other\" of tool \"Average Vertices\" on polygon 1.");
    rksUnloadPlugin(one);
    EXPECT_EQ(rksPropertyCount(), 2);
    EXPECT_EQ(rkRecGetProperty(b, p, "Matrix"), &y);
    EXPECT_EQ(rkRecGetProperty(b, q, "Other"), &y);
    EXPECT_EQ(rkRecDeleteProperty(b, p, "Matrix"), 1);
    EXPECT_EQ(rkRecDeleteProperty(b, q, "Other"), 1);
    EXPECT_EQ(rksPropertyCount(), 0);
    EXPECT_EQ(rksBreachCount(), 2) << Breaches();
}

// Of the properties left on records, the one told first is the first
// record's last put that is still there: also when the one put after it
// was deleted, with others before it or between.
TEST_F(StandinRecords, TheFirstPropertyToldIsTheFirstRecordsLastPutLeft)
{
    PropertyOwners o;
    std::string error;
    ASSERT_TRUE(LoadPropertyOwners(&o, &error)) << error;
    const ToolHandle tools[2] = {rksTool(o.one, 0), rksTool(o.two, 0)};
    const char* const toolNames[2] = {"Average Vertices", "Broken Tool"};
    const char* const names[2] = {o.constant, "Other"};
    RecordHandle db = rksNewDatabase();
    const RecordHandle records[2] = {AddPolygon(db, 0, {}), AddPolygon(db, 0, {})};
    int x = 1;

    // A put (+) or a delete (-) of a record's property of a tool and a name.
    struct Step {
        char op;
        int record, tool, name;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int left;
        int record, tool, name;  // of the one told first
    };
    const Case cases[] = {
        {"two tools, one name", {{'+', 0, 0, 0}, {'+', 0, 1, 0}}, 2, 0, 1, 0},
        {"the last put deleted", {{'+', 0, 0, 0}, {'+', 0, 1, 0}, {'-', 0, 1, 0}}, 1, 0, 0, 0},
        {"the last put of three deleted", {{'+', 0, 0, 0}, {'+', 0, 1, 0}, {'+', 0, 0, 1}, {'-', 0, 0, 1}}, 2, 0, 1, 0},
        {"the middle one deleted", {{'+', 0, 0, 0}, {'+', 0, 1, 0}, {'+', 0, 0, 1}, {'-', 0, 1, 0}}, 2, 0, 0, 1},
        {"the first put deleted, then another put",
         {{'+', 0, 0, 0}, {'+', 0, 1, 0}, {'-', 0, 0, 0}, {'+', 0, 1, 1}},
         2,
         0,
         1,
         1},
        {"a value put again", {{'+', 0, 0, 0}, {'+', 0, 1, 1}, {'+', 0, 0, 0}}, 2, 0, 1, 1},
        {"the first record's only one deleted", {{'+', 1, 0, 0}, {'+', 0, 1, 1}, {'-', 0, 1, 1}}, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        for (const Step& s : c.steps) {
            int done = s.op == '+' ? rkRecPutProperty(tools[s.tool], records[s.record], names[s.name], &x)
                                   : rkRecDeleteProperty(tools[s.tool], records[s.record], names[s.name]);
            EXPECT_EQ(done, 1) << c.what;
        }
        rksClearBreaches();
        rksStartTool(tools[0], db, nullptr);
        const std::string expected = "The run of \"Average Vertices\" left " + std::to_string(c.left) + " " +
                                     (c.left == 1 ? "property" : "properties") + " behind, the first property \"" +
                                     names[c.name] + "\" of tool \"" + toolNames[c.tool] + "\" on polygon " +
                                     std::to_string(c.record + 1) + ".";
        ASSERT_EQ(rksBreachCount(), 1) << c.what << "\n" << Breaches();
        EXPECT_EQ(std::string(rksBreach(0)), expected) << c.what;
        for (int r = 0; r < 2; ++r)
            for (int t = 0; t < 2; ++t)
                for (int n = 0; n < 2; ++n)
                    rkRecDeleteProperty(tools[t], records[r], names[n]);
        EXPECT_EQ(rksPropertyCount(), 0) << c.what;
        rksClearBreaches();
        rksClearMessages();
    }
}

// In a run, each host allocation the tool's work needs fails the run when
// it is the one picked to fail: a polygon's property as much as its matrix
// or a record list. The model is left as it was, and nothing live.
using StandinRun = PluginTest;

TEST_F(StandinRun, EachOfTheRunsHostAllocationsFailsItWhenPicked)
{
    // Three textured quads, a corner of each selected: all three move.
    std::vector<RecordHandle> moving;
    for (double dx : {0.0, 10.0, 0.0}) {
        double dy = moving.size() == 2 ? 10.0 : 0.0;
        RecordHandle poly =
            AddPolygon(db, 0, {{dx, dy, 0, 0, 0}, {dx + 2, dy, 0, 1, 0}, {dx + 2, dy + 2, 0, 1, 1}, {dx, dy + 2, 0, 0, 1}});
        moving.push_back(rkGetChild(poly));
    }
    Select({moving[0], moving[1], moving[2]});
    // Three record lists, then a matrix and its property for each polygon.
    const int allocations = 3 + 2 * 3;
    for (int k = 1; k <= allocations + 1; ++k) {
        rksSetHostFailure(k);
        Run();
        rksSetHostFailure(0);
        std::vector<Msg> said = Messages();
        ASSERT_EQ(said.size(), 1u) << "allocation " << k;
        if (k <= allocations) {
            EXPECT_EQ(said[0].kind, RKS_ERROR) << "allocation " << k << ": " << said[0].text;
            EXPECT_EQ(rksUndoCount(db), 0) << "allocation " << k;
            EXPECT_EQ(PositionOf(moving[1]).x, 10.0) << "allocation " << k;
        } else {
            EXPECT_EQ(said[0].text, "3 vertices moved.") << "allocation " << k;
            EXPECT_EQ(rksUndoCount(db), 1) << "allocation " << k;
        }
        EXPECT_EQ(rksPropertyCount(), 0) << "allocation " << k;
        EXPECT_EQ(rksLiveMatrices(), 0) << "allocation " << k;
        rksClearMessages();
    }
}

// What the host keeps for a next run goes back only when nothing uses it,
// and a handle from before still reads as not live.
TEST_F(StandinRecords, TrimmingMemoryKeepsLiveMatricesAndCatchesOldHandles)
{
    // One matrix stays live across the trim and one is freed before it, so the trim has something
    // to give back and something to keep.
    MatrixHandle kept = rkNewMatrix(), freed = rkNewMatrix();
    ASSERT_TRUE(kept && freed);
    rkFreeMatrix(freed);
    rksTrimMemory();
    const Coord3d p = {1, 2, 3};
    // A new matrix leaves points unchanged, so getting 1 and 3 back shows that the kept one is
    // intact after the trim.
    Coord3d q = rkCoord3dTransform(kept, &p);
    EXPECT_EQ(q.x, 1.0);
    EXPECT_EQ(q.z, 3.0);
    EXPECT_EQ(rksLiveMatrices(), 1);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();

    rkFreeMatrix(kept);
    rksTrimMemory();
    // A deliberate second free, after the trim: the stale handle has to be reported as a breach.
    rkFreeMatrix(kept);
    ASSERT_EQ(rksBreachCount(), 1);
    EXPECT_STREQ(rksBreach(0),
                 "rkFreeMatrix was given a matrix that is not live (already freed, or never made by rkNewMatrix).");
    rksClearBreaches();
    MatrixHandle fresh = rkNewMatrix();
    // A reused handle value would make the old handle look live again.
    EXPECT_NE(fresh, kept);
    q = rkCoord3dTransform(fresh, &p);
    EXPECT_EQ(q.y, 2.0);
    rkFreeMatrix(fresh);

    // A large block given back is kept for a next run until trimmed.
    void* block = rkMalloc(size_t(4) << 20);
    ASSERT_NE(block, nullptr);
    rkFree(block);
    rksTrimMemory();
    void* again = rkMalloc(size_t(4) << 20);
    ASSERT_NE(again, nullptr);
    rkFree(again);
    EXPECT_EQ(rksLiveBlocks(), 0);
    EXPECT_EQ(rksLiveMatrices(), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

// A file-level counter, because the hook is a plain function without a context argument.
static int phasesTold = 0;
static void RK_CALL CountPhase(int) { ++phasesTold; }

// The phase hook is the host's setting like any other: a reset ends it.
TEST_F(StandinRecords, AResetEndsThePhaseHook)
{
    char error[512] = "";
    // The counter outlives a single test, so a repeated run in the same process needs a fresh
    // start.
    phasesTold = 0;
    rksSetPhaseHook(CountPhase);
    PluginHandle one = rksLoadPlugin(ModulePath("average_vertices").c_str(), error, sizeof error);
    ASSERT_TRUE(one) << error;
    ASSERT_EQ(rksInitPlugin(one), 1);
    // Shows that loading and starting a plug-in does call the hook; without this the equality at
    // the end would prove nothing.
    EXPECT_GT(phasesTold, 0);
    rksReset();
    // Read after the reset, so calls made during the reset itself would not count against it.
    int told = phasesTold;
    one = rksLoadPlugin(ModulePath("average_vertices").c_str(), error, sizeof error);
    ASSERT_TRUE(one) << error;
    ASSERT_EQ(rksInitPlugin(one), 1);
    EXPECT_EQ(phasesTold, told);
}

TEST_F(StandinRecords, MessagesAreKeptWithTheirKindAndBounded)
{
    rkSendStatus(nullptr, "%d %s moved.", 7, "vertices");
    // If this text were taken as a format, "% s" would be a conversion without an argument.
    rkSendError(nullptr, "100% sure");
    std::string longText(5000, 'x');
    // Far longer than a message may be. It is cut to 1023 characters, and the message is still
    // kept.
    rkSendStatus(nullptr, "%s", longText.c_str());
    std::vector<Msg> all = Messages();
    // Must be an ASSERT, since the lines below index the vector.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (Msg{RKS_STATUS, "7 vertices moved."}));
    EXPECT_EQ(all[1], (Msg{RKS_ERROR, "100% sure"})) << "an error text is shown as it stands";
    EXPECT_EQ(all[2].text.size(), 1023u);
}

TEST_F(StandinRecords, TheLedgerKnowsEveryLiveBlock)
{
    void* a = rkMalloc(24);
    // A request for zero bytes still yields a block of its own, which counts as live and has to be
    // freed. The standard malloc may return null here.
    void* b = rkMalloc(0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(rksLiveBlocks(), 2);
    rkFree(a);
    // Freeing null changes nothing: the count drops by one for a alone, and no breach is recorded.
    rkFree(nullptr);
    EXPECT_EQ(rksLiveBlocks(), 1);
    rkFree(b);
    EXPECT_EQ(rksLiveBlocks(), 0);
    EXPECT_EQ(rksBreachCount(), 0) << Breaches();
}

} // namespace
