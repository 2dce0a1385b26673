#include "platform/CSIDLs.h"

#include "platform/MapAllUsers.h"
#include "platform/WideSysUtils.h"

namespace vm {

namespace {

// Table entries are compared as lower-case folder names with a final backslash.
std::u16string TableEntry(const std::u16string& path) {
    if (path.empty())
        return u"\\";
    const std::u16string lower = WideLowerCase(path);
    return lower.back() == u'\\' ? lower : lower + u'\\';
}

} // namespace

TCSIDLs::TCSIDLs(std::chrono::milliseconds minute)
    : refreshThread_(std::make_unique<TCSIDLRefreshThread>([this] { Refresh(); }, minute)) {}

TCSIDLs::~TCSIDLs() {
    // The thread's callback uses the table: it ends before anything else goes.
    refreshThread_.reset();
}

TCSIDLList& TCSIDLs::Acquire() {
    lock_.lock();
    try {
        if (!table_) {
            table_ = std::make_unique<TCSIDLList>();
            Rebuild();
        }
    } catch (...) {
        // A table that could not be built is built again on the next Acquire.
        table_.reset();
        lock_.unlock();
        throw;
    }
    return *table_;
}

void TCSIDLs::Release() {
    lock_.unlock();
}

void TCSIDLs::Rebuild() {
    const std::lock_guard guard(lock_);
    if (!table_)
        return;
    TAllUsers users;
    users.SetSkipUnloaded(!administrator_.value_or(IsAdministrator()));
    users.Map();
    for (int id = kFirstFolderId; id <= kLastFolderId; ++id) {
        TWideCacheStringList& list = table_->Folder(id);
        list.Clear();
        if (IsPerUserFolder(id)) {
            for (int i = 0; i < users.Count(); ++i)
                list.Add(TableEntry(UserFolderPath(users.Items(i), id)));
        } else {
            list.Add(TableEntry(SpecialFolderPath(id)));
        }
    }
}

void TCSIDLs::Refresh() {
    Rebuild();
}

void TCSIDLs::SetAdministratorOverride(std::optional<bool> administrator) {
    const std::lock_guard guard(lock_);
    administrator_ = administrator;
}

TCSIDLs& CSIDLs() {
    static TCSIDLs instance;
    return instance;
}

} // namespace vm
