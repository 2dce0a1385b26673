// Disk items: one small object per directory, file or alternate data stream a sweep
// finds. Each holds its parent and its name, compressed by the file-name compressor into
// the process-wide name arena, so that a drive of several hundred thousand entries stays
// small in memory.
//
// Ownership: an item does not own its parent; the enumerator's item list owns every item
// and frees them together. The name bytes are released when the item is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

class TMFTItem;
using TMFTItemArray = std::vector<TMFTItem*>;

class TDiskItem {
public:
    TDiskItem() = default;
    virtual ~TDiskItem();
    TDiskItem(const TDiskItem&) = delete;
    TDiskItem& operator=(const TDiskItem&) = delete;

    virtual TDiskItem* GetParent() const;
    virtual void SetParent(TDiskItem* parent);
    // The decompressed name; empty when none is stored.
    virtual std::u16string GetName() const;
    // Compresses and stores the name; an empty name stores nothing.
    virtual void SetName(std::u16string_view name);
    // The parent's full path, a backslash and the own name; the own name at the top.
    virtual std::u16string GetFullPath() const;
    // A directory of either walk (TFATDirectoryItem, TDirectoryItem and their
    // subclasses); an alternate data stream (TADSItem). Cheaper than a cast per item.
    virtual bool IsDirectory() const { return false; }
    virtual bool IsStream() const { return false; }

    // The parent slot may hold a master-file-table record number instead of a pointer
    // while the raw NTFS walk has not yet resolved it. Only that walk uses these two;
    // SetParent replaces the number with the resolved item.
    std::uint64_t GetParentRecord() const { return static_cast<std::uint64_t>(parent_); }
    void SetParentRecord(std::uint64_t record) { parent_ = static_cast<std::uintptr_t>(record); }

    // The stored compressed name (nullptr for an empty name), for measurements.
    const std::uint8_t* CompressedName() const { return name_; }

    // Items live in pooled slots of their exact size: a drive has hundreds of thousands
    // of them, and the general heap would add a header and rounding to each.
    static void* operator new(std::size_t size);
    static void operator delete(void* item, std::size_t size) noexcept;

private:
    std::uintptr_t parent_ = 0;
    const std::uint8_t* name_ = nullptr;
};

// Items of the directory walk.
class TFATDirectoryItem : public TDiskItem {
public:
    bool IsDirectory() const override { return true; }
};

class TFATFileItem : public TDiskItem {
public:
    // The file size; -1 for 4 GiB and more.
    std::int32_t Size = 0;
};

// Items of the raw NTFS walk. Flags and DataPos are that walk's own (record flags and the
// position of the file's data on the volume).
class TMFTItem : public TDiskItem {
public:
    // Base: an empty array. The subclasses with streams hand out their Streams.
    virtual const TMFTItemArray& GetADSArray() const;
    virtual std::uint32_t GetDataPos() const;
    virtual std::uint16_t GetFlags() const;
    // Base: 0.
    virtual std::int32_t GetFileSize() const;
    // Base: raises "TMFTItem.SetADSArray: Cannot set value in this abstract class".
    virtual void SetADSArray(const TMFTItemArray& streams);
    virtual void SetDataPos(std::uint32_t value);
    virtual void SetFlags(std::uint16_t value);
    // Base: raises "TMFTItem.SetFielSize: Cannot set value in this abstract class".
    virtual void SetFielSize(std::int32_t value);

    std::uint16_t Flags = 0;
    std::uint32_t DataPos = 0;
};

class TDirectoryItem : public TMFTItem {
public:
    bool IsDirectory() const override { return true; }
};

class TFileItem : public TMFTItem {
public:
    std::int32_t GetFileSize() const override;
    void SetFielSize(std::int32_t value) override;

    std::int32_t Size = 0;
};

// An alternate data stream. Its parent is the host file or directory and its name the
// stream name, so the full path is the host's path, a colon and the stream name.
class TADSItem : public TFileItem {
public:
    std::u16string GetFullPath() const override;
    bool IsStream() const override { return true; }

    // The ordinal of the stream within its host record.
    std::uint32_t StreamIndex = 0;
};

// A file or directory with alternate data streams. Streams does not own its items.
class TADSFileItem : public TFileItem {
public:
    const TMFTItemArray& GetADSArray() const override;
    void SetADSArray(const TMFTItemArray& streams) override;

    TMFTItemArray Streams;
};

class TADSDirectoryItem : public TDirectoryItem {
public:
    const TMFTItemArray& GetADSArray() const override;
    void SetADSArray(const TMFTItemArray& streams) override;

    TMFTItemArray Streams;
};

// An owning list of disk items: destruction (and Clear) frees every item.
class TDiskItemList {
public:
    TDiskItemList() = default;
    ~TDiskItemList();
    TDiskItemList(const TDiskItemList&) = delete;
    TDiskItemList& operator=(const TDiskItemList&) = delete;

    // Takes the item; returns its index.
    std::size_t Add(std::unique_ptr<TDiskItem> item);
    TDiskItem* operator[](std::size_t index) const { return items_[index]; }
    std::size_t Count() const { return items_.size(); }
    void Reserve(std::size_t count) { items_.reserve(count); }
    void Clear();

private:
    std::vector<TDiskItem*> items_;
};

// An owning list of MFT items that allows empty slots, indexed by record number while
// the raw walk runs.
class TMFTItemList {
public:
    TMFTItemList() = default;
    ~TMFTItemList();
    TMFTItemList(const TMFTItemList&) = delete;
    TMFTItemList& operator=(const TMFTItemList&) = delete;

    // Takes the item (which may be null); returns its index.
    std::size_t Add(std::unique_ptr<TMFTItem> item);
    TMFTItem* operator[](std::size_t index) const { return items_[index]; }
    std::size_t Count() const { return items_.size(); }
    // Grows or shrinks to count slots; new slots are empty, dropped ones are freed.
    void Resize(std::size_t count);
    void Reserve(std::size_t count) { items_.reserve(count); }
    // Frees the item in the slot and puts the new one (or nothing) there.
    void Replace(std::size_t index, std::unique_ptr<TMFTItem> item);
    // Hands the slot's item to the caller and leaves the slot empty.
    std::unique_ptr<TMFTItem> Extract(std::size_t index);
    // Drops the empty slots, keeping the order of the rest.
    void Pack();
    // Orders by DataPos, ascending (stable, so equal positions keep their order); empty
    // slots go to the end.
    void SortByDataPos();
    void Clear();

private:
    std::vector<TMFTItem*> items_;
};

} // namespace vm
