// What a callback or a departing plug-in left behind, told in one place:
// the checks at the end of every scope, and those after rkpExit.
#include "host.h"

// Turns what is still held into breaches at two moments: when a scope ends, from counts kept in
// that scope, and after rkpExit, from what the host still holds for the plug-in. Neither check
// frees the matrices it counts. The exit check therefore has to run before ReleasePluginMatrices,
// which would leave it none to find.
void TellScopeLeftovers(const Scope& scope, const char* what)
{
    // rkFreeMatrix lowers the count of the scope that made the matrix, even when called from a
    // nested one, so a matrix made outside and freed inside is no leftover of either.
    long lists = scope.lists, matrices = scope.matrices;
    if (lists > 0)
        Breach("%s did not give back %ld %s from rkGetSelectList with rkFreeRecList.", what, lists,
               Plural(lists, "RecordList", "RecordLists"));
    if (matrices > 0)
        Breach("%s did not give back %ld %s from rkNewMatrix with rkFreeMatrix.", what, matrices,
               Plural(matrices, "matrix", "matrices"));
    if (scope.kind != ScopeKind::Init) {
        long properties = 0;
        std::string first = DescribeLeftProperties(nullptr, &properties);
        if (properties > 0)
            Breach("%s left %ld %s behind, the first %s.", what, properties,
                   Plural(properties, "property", "properties"), first.c_str());
    }
}

void TellExitLeftovers(RkPlugin_* plugin)
{
    const std::string name = DescribePlugin(plugin);
    long tools = 0;
    for (const auto& t : plugin->tools)
        tools += t->registered;
    if (tools > 0)
        Breach("After rkpExit, %ld %s of %s %s still registered.", tools, Plural(tools, "tool", "tools"),
               name.c_str(), Plural(tools, "is", "are"));
    long resources = rksLoadedResourceCount(plugin);
    if (resources > 0)
        Breach("After rkpExit, %ld %s of %s %s still loaded: rkUnloadResource was not called.", resources,
               Plural(resources, "resource", "resources"), name.c_str(), Plural(resources, "is", "are"));
    long properties = 0;
    std::string first = DescribeLeftProperties(plugin, &properties);
    if (properties > 0)
        Breach("After rkpExit, %s leaves %ld %s on records, the first %s.", name.c_str(), properties,
               Plural(properties, "property", "properties"), first.c_str());
    // Matrices are found by owner over the whole pool, whatever scope made them. One message
    // covers both kinds, so 0 lists and 2 matrices still prints the 0.
    long lists = CountPluginLists(plugin), matrices = CountPluginMatrices(plugin);
    if (lists > 0 || matrices > 0)
        Breach("After rkpExit, %s holds %ld RecordLists and %ld matrices it never gave back.", name.c_str(), lists,
               matrices);
    CheckNoStrayBlocks(("After rkpExit of " + name).c_str(), nullptr, plugin);
}
