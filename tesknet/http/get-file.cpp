// HTTP_GET_FILE: the body into a temporary file beside the target, renamed
// over it only once the whole body of a 2xx reply is in.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "tesknet/http.h"
#include "tesknet/http/get-with.h"

namespace TESK {

namespace {

namespace fs = std::filesystem;

constexpr int NAME_TRIES = 16;

// A temporary file that is removed unless KEEP_AS renamed it.
class PART_FILE {
  public:
    explicit PART_FILE(const std::string& target) : target_(target) {}
    ~PART_FILE() {
        // Closed before the removal, since some systems refuse to delete an open file. An empty
        // name_ means that nothing was created or that KEEP has already renamed it.
        if (file_ != nullptr) std::fclose(file_);
        if (!name_.empty()) {
            std::error_code ignored;
            fs::remove(name_, ignored);
        }
    }
    PART_FILE(const PART_FILE&) = delete;
    PART_FILE& operator=(const PART_FILE&) = delete;

    // Makes a new file ".NAME.XXXXXXXX.part" in the target's folder.
    bool CREATE(std::string& cause) {
        // For the target "out/a.bin" and the tag 0000beef the name is "out/.a.bin.0000beef.part".
        // Staying in the same folder keeps the later rename within one directory.
        const fs::path target(target_);
        std::random_device random;
        for (int i = 0; i < NAME_TRIES; ++i) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
            const fs::path name =
                target.parent_path() / ("." + target.filename().string() + "." + tag + ".part");
            std::error_code error;
            // Opening with "wb" would empty an existing file, so a taken name, or one that cannot
            // be checked, moves on to another tag. A failed open is not retried.
            if (fs::exists(name, error) || error) continue;
            file_ = std::fopen(name.string().c_str(), "wb");
            if (file_ == nullptr) {
                cause = "cannot create " + name.string() + ": " + std::strerror(errno);
                return false;
            }
            // Set only after the open succeeded, so the destructor never removes a file this
            // object did not open.
            name_ = name.string();
            return true;
        }
        cause = "cannot find a free temporary name beside " + target_;
        return false;
    }

    bool WRITE(const char* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file_) == size) return true;
        // The sink can return only a number, so the reason is kept here for HTTP_GET_FILE to pick
        // up.
        cause_ = "cannot write " + name_ + ": " + std::strerror(errno);
        return false;
    }

    bool KEEP(std::string& cause) {
        // Closing flushes buffered bytes, so a full disk may show only now. The stream is gone
        // even when fclose fails, hence file_ is cleared before the result is tested.
        const int closed = std::fclose(file_);
        file_ = nullptr;
        if (closed != 0) {
            cause = "cannot write " + name_ + ": " + std::strerror(errno);
            return false;
        }
        std::error_code error;
        fs::rename(name_, target_, error);
        if (error) {
            cause = "cannot rename " + name_ + " to " + target_ + ": " + error.message();
            return false;
        }
        // From here the destructor has nothing to remove; on the failures above, name_ stays set
        // and the temporary file goes.
        name_.clear();
        return true;
    }

    const std::string& CAUSE() const { return cause_; }

  private:
    std::string target_;
    std::string name_;
    std::FILE* file_ = nullptr;
    std::string cause_;
};

}  // namespace

HTTP_RESULT HTTP_GET_FILE(const std::string& url, const std::string& path,
                          const HTTP_OPTIONS& options) {
    PART_FILE part(path);
    // The file is created only after a 2xx head, so a 404 never touches the disk and gives a cause
    // such as "the server answered 404 Not Found".
    const HTTP_HEAD_CHECK on_head = [&part](const HTTP_REPLY& head, std::string& cause) {
        if (head.status < 200 || head.status > 299) {
            cause = "the server answered " + std::to_string(head.status) +
                    (head.reason.empty() ? "" : " " + head.reason);
            return HTTP_ERROR_STATUS;
        }
        return part.CREATE(cause) ? HTTP_OK : HTTP_ERROR_SINK;
    };
    const HTTP_BODY_SINK sink = [&part](const char* data, std::size_t size) {
        return part.WRITE(data, size) ? -1 : 0;
    };
    HTTP_RESULT result = HTTP_GET_WITH(url, sink, options, on_head);
    // A failed CREATE also gives HTTP_ERROR_SINK but leaves CAUSE() empty, so the cause already in
    // the result is replaced only after a failed write.
    if (result.error == HTTP_ERROR_SINK && !part.CAUSE().empty()) result.cause = part.CAUSE();
    if (result.error != HTTP_OK) return result;
    std::string cause;
    // KEEP needs the file CREATE opened, so it runs only after the transfer has succeeded; until
    // then the target is untouched.
    if (!part.KEEP(cause)) {
        result.error = HTTP_ERROR_SINK;
        result.cause = cause;
    }
    return result;
}

}  // namespace TESK
