#include "platform/host/Handles.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "platform/Unicode.h"
#include "platform/host/Host.h"

namespace vm::host {

DWORD KernelObject::Wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

namespace {

std::mutex gTableMutex;
std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> gTable;
HANDLE gNextHandle = 0x100;

} // namespace

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(gTableMutex);
    gNextHandle += 4;
    gTable.emplace(gNextHandle, std::move(object));
    return gNextHandle;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
    std::lock_guard lock(gTableMutex);
    auto it = gTable.find(handle);
    if (it == gTable.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) {
    std::lock_guard lock(gTableMutex);
    auto it = gTable.find(handle);
    if (it == gTable.end())
        return nullptr;
    auto object = std::move(it->second);
    gTable.erase(it);
    return object;
}

BOOL CloseHandle(HANDLE handle) {
    auto object = RemoveHandle(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    auto object = LookupHandle(handle);
    if (!object)
        return WAIT_FAILED;
    return object->Wait(milliseconds);
}

std::vector<std::u16string> PathComponents(std::u16string_view rest) {
    std::vector<std::u16string> parts;
    std::u16string cur;
    auto flush = [&] {
        if (cur.empty() || cur == u".") {
        } else if (cur == u"..") {
            if (!parts.empty())
                parts.pop_back();
        } else {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (char16_t c : rest) {
        if (c == u'\\' || c == u'/')
            flush();
        else
            cur += c;
    }
    flush();
    return parts;
}

namespace {

// Checks that a folder is ours alone: a real directory, owned by us, closed to others.
bool SafeFolder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool MakePrivateFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    return SafeFolder(path);
}

} // namespace

namespace {

// The folder made by mkdtemp for this process, removed again at exit.
std::string gFreshFolder;

void RemoveFreshFolder() {
    // Nobody else can have put anything into it: all of it is this process's.
    std::error_code ignored;
    if (!gFreshFolder.empty())
        std::filesystem::remove_all(gFreshFolder, ignored);
}

// Anyone may create the usual name in a shared folder first (a symlink, a folder of
// theirs, an open folder, a plain file). Rather than stop, this process then takes a
// folder of its own under a name nobody could prepare; mkdtemp makes it 0700.
std::string FreshPrivateFolder(const std::string& stem) {
    if (!gFreshFolder.empty() && SafeFolder(gFreshFolder))
        return gFreshFolder;
    std::string pattern = stem + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr || !SafeFolder(pattern))
        return {};
    static const bool registered = std::atexit(RemoveFreshFolder) == 0;
    (void)registered;
    return gFreshFolder = pattern;
}

} // namespace

std::string PrivateFolder() {
    static std::mutex m;
    static std::string cached;
    std::lock_guard lock(m);
    if (!cached.empty() && SafeFolder(cached))
        return cached;
    cached.clear();
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && SafeFolder(run)) {
        const std::string p = std::string(run) + "/velmora-audit";
        if (MakePrivateFolder(p))
            return cached = p;
    }
    std::string base = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && *t == '/')
        base = t;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const std::string p = base + "/velmora-audit-" + std::to_string(::geteuid());
    if (MakePrivateFolder(p))
        return cached = p;
    return cached = FreshPrivateFolder(p);
}

namespace {

// A mutex is a pair of file locks: "own" is held exclusively by the owner, "open"
// shared by every handle, so that a name can tell whether someone else has it open.
class MutexObject : public KernelObject {
public:
    ~MutexObject() override {
        if (ownFd_ >= 0)
            ::close(ownFd_);
        if (openFd_ >= 0)
            ::close(openFd_);
    }
    bool Init(const std::string& folder, const std::string& fileName, bool& existed) {
        existed = false;
        if (folder.empty()) // unnamed
            return true;
        const std::string base = folder + "/" + fileName;
        const int mode = 0644;
        ownFd_ = ::open((base + ".own").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
        if (ownFd_ < 0)
            ownFd_ = ::open((base + ".own").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        openFd_ = ::open((base + ".open").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
        if (openFd_ < 0)
            openFd_ = ::open((base + ".open").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (ownFd_ < 0 || openFd_ < 0) {
            SetLastError(ErrorFromErrno(errno));
            return false;
        }
        if (::flock(openFd_, LOCK_EX | LOCK_NB) != 0)
            existed = true;
        ::flock(openFd_, LOCK_SH);
        return true;
    }
    DWORD Wait(DWORD milliseconds) override {
        const auto self = std::this_thread::get_id();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        std::unique_lock lock(m_);
        for (;;) {
            if (count_ > 0 && owner_ == self) {
                ++count_;
                return WAIT_OBJECT_0;
            }
            // In-process waiters queue on the condition; the file lock orders processes.
            while (count_ > 0) {
                if (milliseconds == INFINITE)
                    cv_.wait(lock);
                else if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && count_ > 0)
                    return WAIT_TIMEOUT;
            }
            if (ownFd_ < 0 || ::flock(ownFd_, LOCK_EX | LOCK_NB) == 0) {
                owner_ = self;
                count_ = 1;
                return WAIT_OBJECT_0;
            }
            if (errno != EWOULDBLOCK) {
                SetLastError(ErrorFromErrno(errno));
                return WAIT_FAILED;
            }
            if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)
                return WAIT_TIMEOUT;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            lock.lock();
        }
    }
    bool Release() {
        std::lock_guard lock(m_);
        if (count_ == 0 || owner_ != std::this_thread::get_id()) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--count_ == 0) {
            if (ownFd_ >= 0)
                ::flock(ownFd_, LOCK_UN);
            cv_.notify_one();
        }
        return true;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    int count_ = 0;
    int ownFd_ = -1;
    int openFd_ = -1;
};

class EventObject : public KernelObject {
public:
    EventObject(bool manual, bool state) : manual_(manual), state_(state) {}
    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock lock(m_);
        if (milliseconds == INFINITE)
            cv_.wait(lock, [this] { return state_; });
        else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                               [this] { return state_; }))
            return WAIT_TIMEOUT;
        if (!manual_)
            state_ = false;
        return WAIT_OBJECT_0;
    }
    void Set(bool state) {
        std::lock_guard lock(m_);
        state_ = state;
        if (state)
            cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool manual_;
    bool state_;
};

std::mutex gNamedMutex;
std::map<std::string, std::weak_ptr<MutexObject>> gNamed;

// A lock-file name for a mutex name: safe characters kept, the rest escaped.
std::string LockFileName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.')
            out += static_cast<char>(c);
        else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    if (out.empty() || out[0] == '.')
        out = "_" + out;
    if (out.size() > 180)
        out = out.substr(0, 160) + "~" + std::to_string(std::hash<std::string>{}(name));
    return out;
}

// "Global\" names lock in a machine-wide folder that only root can create; without
// it (an unprivileged user on a machine where root never ran us) the per-user folder.
std::string LockFolder(bool global) {
    if (global) {
        const std::string machine = "/run/velmora-audit";
        if (::geteuid() == 0)
            ::mkdir(machine.c_str(), 0755);
        struct stat st {};
        if (::lstat(machine.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
            (st.st_mode & 022) == 0)
            return machine;
    }
    const std::string priv = PrivateFolder();
    if (priv.empty())
        return {};
    const std::string locks = priv + "/locks";
    ::mkdir(locks.c_str(), 0700);
    return locks;
}

} // namespace

HANDLE CreateMutex(BOOL initialOwner, const std::u16string& name) {
    // Handles of one name within this process share one object, as Windows' do: the
    // owning thread may wait on any of them again without blocking itself.
    static const bool forkHandlers = [] {
        // A forked child is another process: it must not reuse the parent's objects.
        ::pthread_atfork([] { gNamedMutex.lock(); }, [] { gNamedMutex.unlock(); },
                         [] {
                             gNamed.clear();
                             gNamedMutex.unlock();
                         });
        return true;
    }();
    (void)forkHandlers;
    std::shared_ptr<MutexObject> mutex;
    bool existed = false;
    if (name.empty()) {
        mutex = std::make_shared<MutexObject>();
    } else {
        std::u16string local = name;
        bool global = false;
        if (StartsWithText(u"Global\\", local)) {
            global = true;
            local = local.substr(7);
        } else if (StartsWithText(u"Local\\", local)) {
            local = local.substr(6);
        }
        const std::string folder = LockFolder(global);
        if (folder.empty()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        const std::string file = LockFileName(ToUtf8(local));
        std::lock_guard lock(gNamedMutex);
        auto& slot = gNamed[folder + "/" + file];
        mutex = slot.lock();
        if (mutex) {
            existed = true;
        } else {
            mutex = std::make_shared<MutexObject>();
            if (!mutex->Init(folder, file, existed))
                return 0;
            slot = mutex;
        }
    }
    if (initialOwner && !existed)
        mutex->Wait(INFINITE);
    const HANDLE h = AddHandle(mutex);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

BOOL ReleaseMutex(HANDLE handle) {
    auto mutex = LookupHandleAs<MutexObject>(handle);
    return mutex && mutex->Release() ? 1 : 0;
}

HANDLE CreateEvent(BOOL manualReset, BOOL initialState, const std::u16string& name) {
    if (!name.empty()) {
        // Named events are not shared between processes on this host.
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return AddHandle(std::make_shared<EventObject>(manualReset != 0, initialState != 0));
}

BOOL SetEvent(HANDLE handle) {
    auto event = LookupHandleAs<EventObject>(handle);
    if (!event)
        return 0;
    event->Set(true);
    return 1;
}

BOOL ResetEvent(HANDLE handle) {
    auto event = LookupHandleAs<EventObject>(handle);
    if (!event)
        return 0;
    event->Set(false);
    return 1;
}

} // namespace vm::host
