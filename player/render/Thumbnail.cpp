#include "player/render/Render.h"

#include "player/render/MpvFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string folderOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The extension of the last component, with its dot ("" when none): libmpv picks
// the image format from it, so the temporary file keeps it.
std::string extensionOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return {};
    return path.substr(dot);
}

bool syncFile(const char *path, int flags)
{
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Whether the picture file ends as a whole file of its format does. libmpv 0.35
// reports success for a screenshot whose write failed part way (a full disk, a
// size limit), so the command's answer alone cannot tell a cut picture.
bool wholePicture(const std::string &path, const std::string &ext)
{
    std::string lower;
    for (char c : ext)
        lower += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool whole = false;
    if (::fstat(fd, &info) == 0 && info.st_size >= 12) {
        unsigned char tail[12];
        if (::pread(fd, tail, sizeof tail, info.st_size - 12) == 12) {
            if (lower == ".jpg" || lower == ".jpeg")
                whole = tail[10] == 0xFF && tail[11] == 0xD9; // end of image
            else if (lower == ".png")
                whole = std::memcmp(tail + 4, "IEND", 4) == 0; // the closing chunk
            else
                whole = true;
        }
    }
    ::close(fd);
    return whole;
}

// Moves a finished picture into place: a reader, a second call or a crash sees
// the old file or the whole new one, never a torn JPEG that would be cached.
bool publish(const std::string &temporary, const std::string &output)
{
    struct stat info {};
    if (::stat(temporary.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
        return false;
    if (!syncFile(temporary.c_str(), O_RDONLY))
        return false;
    if (::rename(temporary.c_str(), output.c_str()) != 0)
        return false;
    syncFile(folderOf(output).c_str(), O_RDONLY | O_DIRECTORY);
    return true;
}

} // namespace

extern "C" void tarv_thumbnail(const char *input, const char *output)
{
    if (!input || !output || !*input || !*output)
        return;
    const std::string source = localSource(input);

    const std::string target = output;
    const std::string ext = extensionOf(target);
    const auto slash = target.rfind('/');
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string pattern = folderOf(target) + "/." + base + ".XXXXXX" + ext;
    const int fd = ::mkstemps(pattern.data(), int(ext.size()));
    if (fd < 0)
        return;
    ::fchmod(fd, 0644); // mkstemps makes it private; a picture cache is not
    ::close(fd);
    const std::string temporary = pattern;

    bool written = false;
    if (mpv_handle *mpv = mpv_create()) {
        const char *options[][2] = {
            {"config", "no"}, {"vo", "null"},     {"audio", "no"},         {"sub", "no"},
            {"pause", "yes"}, {"start", "10%"},   {"vf", "scale=480:-2"},  {"ytdl", "no"},
            {"vd-lavc-threads", "1"}, // one picture: one decoding thread
        };
        for (const auto &option : options)
            mpv_set_option_string(mpv, option[0], option[1]);
        if (mpv_initialize(mpv) < 0) {
            mpv_destroy(mpv);
        } else {
            // Published only when the screenshot command reported success: on a
            // write error libmpv may leave a partly written file behind.
            bool shot = false;
            if (awaitFirstPicture(mpv, source)) {
                const char *command[] = {"screenshot-to-file", temporary.c_str(), "video", nullptr};
                shot = mpv_command(mpv, command) >= 0;
            }
            mpv_terminate_destroy(mpv);
            written = shot && wholePicture(temporary, ext) && publish(temporary, target);
        }
    }
    if (!written)
        ::unlink(temporary.c_str());
}
