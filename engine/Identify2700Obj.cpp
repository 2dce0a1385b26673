/*
 * Looks for files that registry values point to and reports each hit twice, first as the registry
 * value and then as the file. Identify goes through the section's records and, for those under
 * HKEY_CURRENT_USER, through the mapped user profiles. TestRecord turns a record into concrete
 * keys and values, reads each with ReadFileReference and keeps those that IsFileReference accepts.
 * The found lists own the items, and the client is told of each right after it is added.
 */
#include "engine/Identify2700Obj.h"

#include <vector>

#include "defstore/FoundTraceList.h"
#include "defstore/Trace2700.h"
#include "engine/IdentifyRegistryObj.h"
#include "platform/BaseRegistry.h"
#include "platform/Exceptions.h"
#include "platform/MapAllUsers.h"
#include "platform/WideSysUtils.h"

namespace vm {

std::u16string ReadFileReference(HKEY root, const std::u16string& keyPath,
                                 const std::u16string& valueName) {
    auto registry = CreateRegistry(KEY_READ);
    registry->SetRootKey(root);
    const std::size_t start = keyPath.find_first_not_of(u'\\');
    if (!registry->OpenKeyReadOnly(
            u"\\" + (start == std::u16string::npos ? std::u16string() : keyPath.substr(start))))
        return {};
    // Other value types give empty text, as do a key that does not open and a failed read.
    // IsFileReference turns empty text down, so the caller needs no error path.
    const TRegDataType type = registry->GetDataType(valueName);
    if (type != rdString && type != rdExpandString)
        return {};
    try {
        return registry->ReadString(valueName);
    } catch (const WideException&) {
        return {};
    }
}

bool IsFileReference(const std::u16string& text) {
    const bool drive =
        text.size() > 3 && text[1] == u':' && text[2] == u'\\' &&
        ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
    const bool unc = text.size() > 2 && text[0] == u'\\' && text[1] == u'\\';
    return (drive || unc) && WideFileExists(text);
}

void TIdentify2700Obj::Identify(TTraceProvider* section, TFoundTraceList* list) {
    if (section)
        Provider = section;
    // A file list set beforehand wins over the argument. RegFoundList has no argument of its own
    // and must be set before the call.
    if (!FileFoundList)
        FileFoundList = dynamic_cast<TFoundTraceFileList*>(list);
    auto* provider = dynamic_cast<TTrace2700Provider*>(Provider);
    if (!provider || !FileFoundList || !RegFoundList)
        throw WideException(u"TIdentify2700Obj.Identify: the 2700 section and the file and "
                            u"registry found lists are needed");
    TAllUsers users;
    MapProfiles(users, AllUserProfiles);
    counter_ = 0;
    const int count = provider->Count();
    for (int i = 0; i < count && !Cancelled(); ++i) {
        const auto record = provider->NewItem(i);
        const std::u16string keyPath = record->Text(fields::Trace2700::KeyPath);
        const std::u16string statusText =
            RecordStatusText(keyPath, record->Text(fields::Trace2700::ValueName));
        const HKEY root = record->RootKey();
        // HKEY_CURRENT_USER would reach just the account this runs under, so the key is tried for
        // each mapped profile under HKEY_USERS instead; with no profiles the record tests nothing.
        if (root == HKEY_CURRENT_USER) {
            for (int p = 0; p < users.Count() && !Cancelled(); ++p)
                TestRecord(*record, statusText, HKEY_USERS,
                           ProfileKeyPath(users.Items(p).KeyName(), keyPath));
        } else {
            TestRecord(*record, statusText, root, keyPath);
        }
    }
    // This stage's count is not kept: only its found traces reach the client.
}

// The loops here do not ask Cancelled, so Identify notices a cancel once the current key path is
// done.
void TIdentify2700Obj::TestRecord(TTrace2700Item& record, const std::u16string& statusText,
                                  HKEY root, const std::u16string& keyPath) {
    const std::uint8_t flags = record.GetValueFlags(fields::Trace2700::ValueFlags);
    const std::u16string valueName = record.Text(fields::Trace2700::ValueName);
    std::vector<std::u16string> keys;
    if (flags & kRefExactKey)
        keys.push_back(keyPath);
    else
        ExpandKeyPattern(root, keyPath, keys);
    for (const std::u16string& key : keys) {
        std::vector<std::u16string> names;
        if (flags & kRefExactValue)
            names.push_back(valueName);
        else
            ExpandValuePattern(root, key, valueName, names);
        for (const std::u16string& name : names) {
            // Counts candidates, not hits: two keys with three values each add 6.
            ++counter_;
            TStatusInfo status{counter_, statusText.c_str()};
            Status(&status);
            const std::u16string path = ReadFileReference(root, key, name);
            if (!IsFileReference(path))
                continue;

            auto value = std::make_unique<TFoundTraceRegItem>();
            value->Assign(record);
            value->SpyLabel = LookupSpyLabel(value->SpyId, *Provider);
            value->RootKey = root;
            // The pattern as the record writes it, not the value it matched.
            value->ValueName = valueName;
            value->Kind = kItemKindRegistry;
            // Unlike the value name, this is the key that was really read, with any pattern
            // resolved.
            value->KeyPath = key;
            value->Disposition = 2;
            value->UpdateExtraCount();
            // Taken before the move: the list owns the item afterwards, but FoundTrace still needs
            // its address.
            TFoundTraceRegItem* addedValue = value.get();
            TFoundInfo valueInfo{record.Index(), RegFoundList->Add(std::move(value))};
            FoundTrace(addedValue, &valueInfo);

            auto file = std::make_unique<TFoundTraceFileItem>();
            file->Assign(record);
            file->SpyLabel = LookupSpyLabel(file->SpyId, *Provider);
            file->Name = WideExtractFileName(path);
            file->Location = WideExtractFilePath(path);
            file->FixedLocation = false;
            file->IsLsp = false;
            file->Disposition = 0;
            file->Kind = kItemKindFile;
            TFoundTraceFileItem* addedFile = file.get();
            TFoundInfo fileInfo{record.Index(), FileFoundList->Add(std::move(file))};
            FoundTrace(addedFile, &fileInfo);
        }
    }
}

} // namespace vm
