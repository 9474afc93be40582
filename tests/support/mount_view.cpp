// Reads the engine's status on a simulated appliance from inside a mount
// namespace of its own, around a bind mount over the folder that holds the
// engine file's folder: nothing outside this process sees the mount, and it
// goes with the process.
//
//   mount_view ROOT ENGINE_FILE OTHER_FOLDER
//
// OTHER_FOLDER holds a folder of the engine file's folder's name with an
// engine file in it. Prints what "enabled" each read saw (-1 for a failed
// read), on one line: twice before the mount, once after it, once after the
// engine file's folder inside the mount is swapped for one whose file says
// 2, once after the unmount. Prints "skip: WHY" when it cannot have a
// namespace of its own (it needs root).

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "module/zef_engine.h"
#include "platform/orvasim.h"

namespace {

int ReadEnabled() {
    zef_svr_status status{};
    const int enabled = zef_svr_get_status(&status) == 0 ? status.enabled : -1;
    zef_svr_put_status(&status);
    return enabled;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc != 4) {
        std::fprintf(stderr, "usage: mount_view ROOT ENGINE_FILE OTHER_FOLDER\n");
        return 2;
    }
    // Still one thread: the whole process moves to the new namespace, and
    // the reads below know no other.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("skip: no mount namespace of its own: %s\n", std::strerror(errno));
        return 0;
    }
    const std::string engine = argv[2];
    const std::string folder = fs::path(engine).parent_path();
    const std::string above = fs::path(folder).parent_path();
    const std::string other = argv[3];
    orvasim::SetRoot(argv[1]);
    std::string seen;
    const auto read = [&] { seen += std::to_string(ReadEnabled()) + " "; };
    read();
    read();
    if (mount(other.c_str(), above.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::printf("skip: cannot bind-mount: %s\n", std::strerror(errno));
        return 0;
    }
    read();
    // Touches neither the engine file nor any folder that was on its path
    // before the mount.
    fs::rename(folder, folder + ".old");
    fs::create_directory(folder);
    std::ofstream(engine) << "enabled=\"2\"\nactivity=\"1\"\n";
    read();
    umount2(above.c_str(), MNT_DETACH);
    read();
    seen.pop_back();
    std::printf("%s\n", seen.c_str());
    return 0;
}
