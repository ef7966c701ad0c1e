#include "module_load.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "hix.h"

#ifndef HIX_MODULE_DIR
#error "HIX_MODULE_DIR: the modules' folder relative to the executable's"
#endif

namespace tool {

namespace {

/* The folder of the running executable, with a trailing '/'; "" when the system does not say. */
std::string own_folder()
{
    std::string path(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", &path[0], path.size());
    if (n <= 0 || static_cast<size_t>(n) >= path.size())
        return "";
    path.resize(static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

struct loaded {
    void *handle = nullptr;
    std::string path;
    std::string why; /* why it could not be loaded, when handle is null */
};

/* Loads module, or says why not: the path, and the loader's or the version's reason. */
loaded load(const char *module)
{
    loaded m;
    const std::string folder = own_folder();
    if (folder.empty()) {
        m.why = std::string("cannot load the module ") + module +
                ": the folder of this program is unknown (/proc/self/exe cannot be read)";
        return m;
    }
    /* The executable's own path has no link in it, so ".." can go lexically. */
    const std::string path = std::filesystem::path(folder + HIX_MODULE_DIR + "/" + module).lexically_normal().string();
    m.path = path;
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        std::string reason = e ? e : "no reason given";
        /* The loader's text starts with the path, already said. */
        if (reason.compare(0, path.size() + 2, path + ": ") == 0)
            reason.erase(0, path.size() + 2);
        m.why = "cannot load the module " + path + ": " + reason;
        return m;
    }
    const auto *version = static_cast<const char *>(dlsym(h, "hix_module_version"));
    if (!version || std::strcmp(version, HIX_VERSION_STRING) != 0) {
        m.why = "cannot load the module " + path + ": it is not of this hix " HIX_VERSION_STRING " (it is of " +
                (version ? version : "no version") + "); install hix again";
        dlclose(h);
        return m;
    }
    m.handle = h; /* kept to the end of the process */
    return m;
}

} // namespace

void *module_entry(const char *module, const char *entry, std::string &why)
{
    static std::mutex lock;
    static std::map<std::string, loaded> modules;
    std::lock_guard<std::mutex> hold(lock);
    auto it = modules.find(module);
    if (it == modules.end())
        it = modules.emplace(module, load(module)).first;
    if (!it->second.handle) {
        why = it->second.why;
        return nullptr;
    }
    void *address = dlsym(it->second.handle, entry);
    if (!address)
        why = "the module " + it->second.path + " has no " + entry + "; install hix again";
    return address;
}

} // namespace tool
