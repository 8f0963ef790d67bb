// INI-shaped key-value stores: the interface the bound settings read and write, and its three
// file forms (INI text, JSON file, SQLite file).
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/Classes.h"  // EConvertError

namespace tessel {

// A store file cannot be read, parsed or written, or a name cannot be stored.
class EIniStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using TIniEntries = std::vector<std::pair<std::string, std::string>>;

// The store interface: sections of key=value entries, kept in insertion (file) order. Section and
// key names compare without regard to ASCII case and keep the spelling they were first written
// with. All values are text; the typed readers convert and fall back to the given default when
// the stored text is missing or not a number. Not thread-safe: the owner serialises access.
class IniStore {
  public:
    virtual ~IniStore() = default;

    virtual bool ReadValue(std::string_view section, std::string_view key, std::string& value) const = 0;
    // Throws EIniStoreError for a section or key that cannot be stored in the file form (empty key,
    // line breaks, "=" in a key, "]" in a section name).
    virtual void WriteValue(std::string_view section, std::string_view key, std::string_view value) = 0;
    virtual void DeleteKey(std::string_view section, std::string_view key) = 0;
    virtual void EraseSection(std::string_view section) = 0;
    virtual bool SectionExists(std::string_view section) const = 0;
    virtual std::vector<std::string> ReadSections() const = 0;
    // The section's entries in file order (empty when the section is missing).
    virtual TIniEntries ReadSectionValues(std::string_view section) const = 0;
    // Writes pending changes to the backing file (no-op for stores without one). File stores read
    // the file as it is on disk at that moment and change only the keys written since the last
    // UpdateFile, so edits made to the file meanwhile are kept.
    virtual void UpdateFile() = 0;
    // Reads the backing file again, keeping the changes not yet written (no-op without a file).
    // Throws EIniStoreError like loading does; the store is unchanged then.
    virtual void Reload() {}
    // True when something was changed since the last load or UpdateFile.
    virtual bool Modified() const = 0;
    virtual const std::string& FileName() const = 0;

    std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    // The conversions of the typed readers: false for a text that is not such a value.
    static bool ParseInteger(std::string_view text, int32_t& value);
    static bool ParseBool(std::string_view text, bool& value);
    static bool ParseFloat(std::string_view text, double& value);

    // Decimal, or "0x" / "$" hexadecimal; anything else gives def.
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);
    // A number (non-zero = true) or the words true/false; anything else gives def. Written as 1/0.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    void WriteBool(std::string_view section, std::string_view key, bool value);
    // Written in the shortest text that reads back to the same double ("2.5", "45000.5").
    double ReadFloat(std::string_view section, std::string_view key, double def) const;
    void WriteFloat(std::string_view section, std::string_view key, double value);
};

// In-memory ordered sections shared by the file forms. Every change that alters a value is also
// kept in a list of changes, so that a file store can apply just these to the file on disk.
class MemIniStore : public IniStore {
  public:
    bool ReadValue(std::string_view section, std::string_view key, std::string& value) const override;
    void WriteValue(std::string_view section, std::string_view key, std::string_view value) override;
    void DeleteKey(std::string_view section, std::string_view key) override;
    void EraseSection(std::string_view section) override;
    bool SectionExists(std::string_view section) const override;
    std::vector<std::string> ReadSections() const override;
    TIniEntries ReadSectionValues(std::string_view section) const override;
    void UpdateFile() override {}
    bool Modified() const override { return !FChanges.empty(); }
    const std::string& FileName() const override { return FFileName; }

    // Empties the store and forgets the pending changes.
    void Clear();

  protected:
    struct Section {
        std::string Name;
        TIniEntries Entries;
    };
    // One change since the last write, in the order made; Value only for ckWrite.
    struct Change {
        enum TKind { ckWrite, ckDelete, ckErase } Kind;
        std::string Section, Key, Value;
    };
    std::vector<Section> FSections;
    std::vector<Change> FChanges;
    std::string FFileName;

    Section* FindSection(std::string_view name);
    const Section* FindSection(std::string_view name) const;
    // The section operations without recording a change; true when something changed.
    bool PutValue(std::string_view section, std::string_view key, std::string_view value);
    bool RemoveKey(std::string_view section, std::string_view key);
    bool RemoveSection(std::string_view section);
    // Applies the pending changes to the sections again (after they were reloaded).
    void ReplayChanges();
};

// Largest store file read; a bigger file is refused rather than loaded.
inline constexpr std::size_t kMaxStoreFileSize = 16u * 1024u * 1024u;

// The INI text file: "[section]" header lines, "key=value" lines, ";" and "#" comment lines.
// Values with line breaks, surrounding blanks or a leading quote are written double-quoted with
// \n, \r, \" and \\ escapes and read back exactly. A missing file is an empty store; the file is
// written (mode 0600) through a temporary file, fsync and rename, so it is never left half-written.
// Writing keeps every line that was not changed as it is (comments, blank lines, spacing, order):
// a changed key is rewritten in its line, a new key goes after the last entry of its section, a
// new section at the end.
class IniFileStore : public MemIniStore {
  public:
    // Loads fileName when it exists; throws EIniStoreError when it exists but cannot be read, is
    // larger than kMaxStoreFileSize or is not INI text (the message names the file and the line).
    explicit IniFileStore(std::string fileName);
    void UpdateFile() override;
    void Reload() override;

    // Parses INI text into this store (replacing its content and the pending changes). Never
    // throws on malformed lines: lines that are neither a header, an entry nor a comment are kept
    // as they are but carry no value (the file itself is checked strictly when it is read).
    void LoadFromText(std::string_view text);
    // The text that UpdateFile would write over an unchanged file.
    std::string SaveToText() const;

    // One line of the file: a header, an entry or anything else (kept as it is).
    struct Line {
        enum TKind { lkOther, lkHeader, lkEntry } Kind = lkOther;
        std::string Text;     // without the line break
        std::string Section;  // header: its name; entry: the section it is in
        std::string Key, Value;
        bool Erased = false;  // a header whose section was erased (dropped when still empty)
    };
    struct Document {
        std::vector<Line> Lines;
        bool Bom = false;
        bool Crlf = false;  // new lines end in CR LF, as the file's first line does
    };

  private:
    // The file as read from disk (empty when missing); throws for a file that is not INI.
    Document ReadDocument() const;
    void Load(Document ADocument);

    Document FDocument;  // the file as last read or written, without the pending changes
};

// A JSON file: {"section": {"key": "value", ...}, ...}. Written like the INI file, with only the
// pending changes applied to the file as it is on disk.
class JsonFileStore : public MemIniStore {
  public:
    explicit JsonFileStore(std::string fileName);
    void UpdateFile() override;
    void Reload() override;
    // Throws EIniStoreError for text that is not an object of objects (the store is unchanged then).
    void LoadFromText(std::string_view text);
    std::string SaveToText() const;
};

// An SQLite file with one table settings(section, ident, value). Writes go to the file at once.
// The file is not encrypted: the password is kept for the caller's interface only.
class SqliteStore : public IniStore {
  public:
    SqliteStore(std::string fileName, std::string password);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    bool ReadValue(std::string_view section, std::string_view key, std::string& value) const override;
    void WriteValue(std::string_view section, std::string_view key, std::string_view value) override;
    void DeleteKey(std::string_view section, std::string_view key) override;
    void EraseSection(std::string_view section) override;
    bool SectionExists(std::string_view section) const override;
    std::vector<std::string> ReadSections() const override;
    TIniEntries ReadSectionValues(std::string_view section) const override;
    void UpdateFile() override {}
    bool Modified() const override { return false; }
    const std::string& FileName() const override { return FFileName; }

  private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
    std::string FFileName;
};

// Reads a whole store file into data; false when it does not exist. Throws EIniStoreError when
// it cannot be read, is not a regular file or is larger than kMaxStoreFileSize.
bool ReadStoreFile(const std::string& path, std::string& data);

// Writes data to path atomically: a temporary file in the same folder (mode 0600), fsync, rename
// over path, fsync of the folder. On failure the old file is untouched and EIniStoreError names
// the path and the failing step.
void WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace tessel
