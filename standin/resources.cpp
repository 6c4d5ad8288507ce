// A plug-in's resources travel inside its module. On Windows they are the
// module's own resources. In an ELF module they sit in the section
// ".rkres": "RKRS", a count, then per resource its type, id, offset from
// the section's start and size (all 32-bit little-endian), then the data.
#include "host.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <elf.h>
#include <link.h>
#endif

// Finds bitmaps carried inside a plug-in module by id, validates them and keeps them as pixmaps
// whose bytes and pixels can be read back. rkLoadResource ties a resource to a loaded plug-in;
// rkResourceGetPixmap then goes through the platform's LoadBitmap, which hands the raw bytes to
// ParseDib. The plug-in owns its resources and each resource owns its pixmaps, while
// host.liveResources and host.livePixmaps decide which handles may be dereferenced. Unloading a
// resource leaves its pixmaps usable; ReleaseResources ends both.
static const uint32_t RESOURCE_BITMAP = 2;

// Assembling the value byte by byte works at any alignment and byte order. The casts come before
// the shifts so that a high top byte is not shifted into an int's sign bit.
static uint32_t ReadU32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int32_t ReadI32(const unsigned char* p)
{
    return (int32_t)ReadU32(p);
}

// An uncompressed device-independent bitmap with a 40-byte header.
static std::unique_ptr<RkPixmap_> ParseDib(const unsigned char* data, size_t size)
{
    // The size test comes first because every fixed header read below lies within these 40 bytes.
    if (size < 40 || ReadU32(data) != 40)
        return nullptr;
    int32_t width = ReadI32(data + 4), height = ReadI32(data + 8);
    int planes = data[12] | data[13] << 8, bits = data[14] | data[15] << 8;
    uint32_t compression = ReadU32(data + 16), used = ReadU32(data + 32);
    // The limits keep the size arithmetic below small: 4096 x 4096 at 32 bits is 64 MiB. They also
    // make negating the height safe from overflow.
    if (width <= 0 || height == 0 || width > 4096 || height > 4096 || height < -4096 || planes != 1 ||
        compression != 0)
        return nullptr;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return nullptr;
    // Up to 8 bits, a zero count means a full palette, so 4 bits gives 16 entries. At 24 and 32
    // bits the entries are merely skipped to reach the pixels.
    size_t colours = bits <= 8 ? (used != 0 ? used : (size_t)1 << bits) : used;
    size_t rows = (size_t)(height < 0 ? -height : height);
    // Rows are padded to 32-bit units: 3 pixels at 24 bits are 72 bits, which round up to 12
    // bytes.
    size_t stride = ((size_t)width * (size_t)bits + 31) / 32 * 4;
    // rksPixmapPixel indexes palette and rows without checking the buffer again, so it relies on
    // this test.
    if (colours > 256 || 40 + colours * 4 + stride * rows > size)
        return nullptr;
    auto pixmap = std::make_unique<RkPixmap_>();
    pixmap->magic = OBJECT_MAGIC;
    pixmap->width = width;
    pixmap->height = (int)rows;
    pixmap->bitsPerPixel = bits;
    // The stored height is made positive, so the row order, which was its sign, has to be kept
    // separately.
    pixmap->bottomUp = height > 0;
    pixmap->colours = colours;
    pixmap->stride = stride;
    // A full copy, header included, so the pixmap outlives the section bytes that rkUnloadResource
    // drops.
    pixmap->dib.assign(data, data + size);
    return pixmap;
}

#if defined(_WIN32)

// Nothing is read ahead here; LoadBitmap asks the module for each id.
bool ReadModuleResources(RkPlugin_*, RkResource_*)
{
    return true;
}

static std::unique_ptr<RkPixmap_> LoadBitmap(RkResource_* resource, int id)
{
    HMODULE module = (HMODULE)resource->plugin->library;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), (LPCSTR)RT_BITMAP);
    if (found == nullptr)
        return nullptr;
    HGLOBAL loaded = LoadResource(module, found);
    const unsigned char* data = loaded ? (const unsigned char*)LockResource(loaded) : nullptr;
    if (data == nullptr)
        return nullptr;
    return ParseDib(data, SizeofResource(module, found));
}

#else

// The section's bytes, from the module's own file.
static bool ReadSection(const std::string& path, const char* wanted, std::vector<unsigned char>* out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    bool found = false;
    ElfW(Ehdr) header;
    // The table is read straight into an array of Shdr, so the entry size must match. The last
    // test keeps the name table's index inside that array.
    if (std::fread(&header, sizeof header, 1, f) == 1 && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
        header.e_shentsize == sizeof(ElfW(Shdr)) && header.e_shnum > 0 && header.e_shstrndx < header.e_shnum) {
        std::vector<ElfW(Shdr)> sections(header.e_shnum);
        if (std::fseek(f, (long)header.e_shoff, SEEK_SET) == 0 &&
            std::fread(sections.data(), sizeof(ElfW(Shdr)), sections.size(), f) == sections.size()) {
            const ElfW(Shdr)& names = sections[header.e_shstrndx];
            // The extra zero byte ends the last name even when the table itself does not, which
            // keeps strcmp within the buffer.
            std::vector<char> strings(names.sh_size + 1, '\0');
            if (names.sh_size < (1u << 24) && std::fseek(f, (long)names.sh_offset, SEEK_SET) == 0 &&
                std::fread(strings.data(), 1, names.sh_size, f) == names.sh_size) {
                for (const ElfW(Shdr)& s : sections) {
                    if (s.sh_name >= names.sh_size || std::strcmp(&strings[s.sh_name], wanted) != 0)
                        continue;
                    // A NOBITS section occupies no bytes in the file, so there is nothing to read.
                    if (s.sh_type == SHT_NOBITS || s.sh_size > (1u << 24))
                        break;
                    out->resize(s.sh_size);
                    found = std::fseek(f, (long)s.sh_offset, SEEK_SET) == 0 &&
                            std::fread(out->data(), 1, out->size(), f) == out->size();
                    break;
                }
            }
        }
    }
    std::fclose(f);
    return found;
}

bool ReadModuleResources(RkPlugin_* plugin, RkResource_* resource)
{
    std::vector<unsigned char> section;
    if (!ReadSection(plugin->path, ".rkres", &section) || section.size() < 8 ||
        std::memcmp(section.data(), "RKRS", 4) != 0)
        return false;
    // Moved only after the checks pass; otherwise the section stays empty and LoadBitmap finds
    // nothing.
    resource->section = std::move(section);
    return true;
}

static std::unique_ptr<RkPixmap_> LoadBitmap(RkResource_* resource, int id)
{
    const std::vector<unsigned char>& s = resource->section;
    if (s.empty())
        return nullptr;
    uint32_t count = ReadU32(&s[4]);
    // The stored count alone does not bound the walk: each 16-byte entry must also fit. A 40-byte
    // section yields at most two, whatever the count says.
    for (uint32_t i = 0; i < count && 8 + (size_t)(i + 1) * 16 <= s.size(); ++i) {
        const unsigned char* entry = &s[8 + (size_t)i * 16];
        uint32_t type = ReadU32(entry), rid = ReadU32(entry + 4), offset = ReadU32(entry + 8),
                 size = ReadU32(entry + 12);
        if (type != RESOURCE_BITMAP || rid != (uint32_t)id)
            continue;
        // The first matching entry decides; if its data runs past the section, no later one is
        // tried.
        if ((size_t)offset + size > s.size())
            return nullptr;
        return ParseDib(&s[offset], size);
    }
    return nullptr;
}

#endif

static bool IsLiveResource(ResourceHandle resource);

bool IsPixmap(const void* pixmap)
{
    // The pointer is only looked up as a value, so a stale one can be tested without being read.
    return pixmap != nullptr && host.livePixmaps.count(pixmap) != 0;
}

extern "C" {

RKAPI ResourceHandle RK_CALL rkLoadResource(ModuleHandle module)
{
    CountCall(RKS_CALL_LOAD_RESOURCE);
    // Found among the loaded plug-ins, so that a stale module is not read.
    RkPlugin_* plugin = nullptr;
    for (RkPlugin_* p : host.plugins)
        if (&p->module == module)
            plugin = p;
    if (plugin == nullptr) {
        Breach("rkLoadResource was given a handle that is not a module.");
        return nullptr;
    }
    try {
        auto resource = std::make_unique<RkResource_>();
        resource->magic = OBJECT_MAGIC;
        resource->plugin = plugin;
        resource->loaded = true;
        // A module without resources still gets a handle: it just finds nothing.
        ReadModuleResources(plugin, resource.get());
        host.liveResources.insert(resource.get());
        plugin->resources.push_back(std::move(resource));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return plugin->resources.back().get();
}

RKAPI void RK_CALL rkUnloadResource(ResourceHandle resource)
{
    CountCall(RKS_CALL_UNLOAD_RESOURCE);
    // Liveness is tested first, since loaded may be read only from a live object. An unloaded
    // resource stays live, so a second unload ends here too.
    if (!IsLiveResource(resource) || !resource->loaded) {
        Breach("rkUnloadResource was given a resource that is not loaded.");
        return;
    }
    resource->loaded = false;
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<unsigned char>().swap(resource->section);
}

RKAPI PixmapHandle RK_CALL rkResourceGetPixmap(ResourceHandle resource, int id)
{
    CountCall(RKS_CALL_RESOURCE_GET_PIXMAP);
    if (!IsLiveResource(resource) || !resource->loaded) {
        Breach("rkResourceGetPixmap was given a resource that is not loaded.");
        return nullptr;
    }
    try {
        // Nothing is cached: asking twice for one id makes two pixmaps. An id that is not found
        // gives null without a breach.
        std::unique_ptr<RkPixmap_> pixmap = LoadBitmap(resource, id);
        if (pixmap == nullptr)
            return nullptr;
        // The host owns the pixmap; it lives as long as the module.
        resource->pixmaps.push_back(std::move(pixmap));
        host.livePixmaps.insert(resource->pixmaps.back().get());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return resource->pixmaps.back().get();
}

RKAPI ResourceHandle RK_CALL rksPluginResource(PluginHandle plugin, int index)
{
    // The index follows load order and still counts unloaded resources, which stay in the vector.
    if (plugin == nullptr || host.plugins.count(plugin) == 0 || index < 0 ||
        (size_t)index >= plugin->resources.size())
        return nullptr;
    return plugin->resources[(size_t)index].get();
}

RKAPI int RK_CALL rksLoadedResourceCount(PluginHandle plugin)
{
    if (plugin == nullptr || host.plugins.count(plugin) == 0)
        return 0;
    int loaded = 0;
    for (const auto& r : plugin->resources)
        loaded += r->loaded;
    return loaded;
}

RKAPI int RK_CALL rksPixmapInfo(PixmapHandle pixmap, int* width, int* height, int* bitsPerPixel)
{
    if (!IsPixmap(pixmap))
        return 0;
    // Each output is optional, and none is written when the handle is refused.
    if (width)
        *width = pixmap->width;
    if (height)
        *height = pixmap->height;
    if (bitsPerPixel)
        *bitsPerPixel = pixmap->bitsPerPixel;
    return 1;
}

RKAPI const unsigned char* RK_CALL rksPixmapBytes(PixmapHandle pixmap, size_t* size)
{
    if (!IsPixmap(pixmap))
        return nullptr;
    if (size)
        *size = pixmap->dib.size();
    // Points at the 40-byte header, followed by palette and rows, and holds until ReleaseResources
    // empties the buffer.
    return pixmap->dib.data();
}

RKAPI int RK_CALL rksPixmapPixel(PixmapHandle pixmap, int x, int y, unsigned char rgb[3])
{
    if (!IsPixmap(pixmap) || x < 0 || y < 0 || x >= pixmap->width || y >= pixmap->height)
        return 0;
    const unsigned char* dib = pixmap->dib.data();
    const int bits = pixmap->bitsPerPixel;
    const size_t colours = pixmap->colours;
    // With 10 rows stored bottom-up, y = 0 reads stored row 9.
    size_t row = (size_t)(pixmap->bottomUp ? pixmap->height - 1 - y : y);
    const unsigned char* pixels = dib + 40 + colours * 4 + row * pixmap->stride;
    const unsigned char* bgr;
    if (bits <= 8) {
        size_t bit = (size_t)x * (size_t)bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
        // shift 0, the low half.
        unsigned index = (pixels[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // A palette may be shorter than the bit depth allows, so a pixel can name an entry that
        // does not exist.
        if (index >= colours)
            return 0;
        bgr = dib + 40 + index * 4;
    } else {
        bgr = pixels + (size_t)x * (size_t)(bits / 8);
    }
    // Palette entries and direct pixels both store blue first; a fourth byte is ignored.
    rgb[0] = bgr[2];
    rgb[1] = bgr[1];
    rgb[2] = bgr[0];
    return 1;
}

} // extern "C"

// The resources and pixmaps stay, emptied, as the host's memory: a stale
// handle to one still reads a dead object, never freed memory.
void ReleaseResources(RkPlugin_* plugin)
{
    for (auto& r : plugin->resources) {
        for (auto& p : r->pixmaps) {
            host.livePixmaps.erase(p.get());
            p->magic = 0;
            std::vector<unsigned char>().swap(p->dib);
        }
        std::vector<unsigned char>().swap(r->section);
        // Must precede the move below, after which r no longer holds the pointer to erase.
        host.liveResources.erase(r.get());
        r->magic = 0;
        r->loaded = false;
        r->plugin = nullptr;
        try {
            host.deadResources.push_back(std::move(r));
        } catch (const std::bad_alloc&) {
            r.release();  // kept, unreachable, rather than freed
        }
    }
    plugin->resources.clear();
}

static bool IsLiveResource(ResourceHandle resource)
{
    // True for unloaded resources as well, so callers that need the data also test loaded.
    return resource != nullptr && host.liveResources.count(resource) != 0;
}
