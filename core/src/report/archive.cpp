/*
 * Builds ZIP archives with libzip in a reproducible way. pack_entry and pack_file_entry each write
 * a one-entry archive named "entry", so the data can be compressed ahead of time.
 * write_report_archive then writes the information document first, followed by each packed entry.
 * It copies each entry's already-compressed bytes through a PackedSource callback source, which
 * opens the one-entry archive only while its data is read. add_entry gives every entry the same
 * compression, timestamp and permissions. The library's errors are turned into CoreError values by
 * archive_error.
 */
#include "report/archive.hpp"

#include <cerrno>
#include <memory>
#include <system_error>

#include <zip.h>

namespace bm {

namespace {

// The Deflate level add_entry sets on every entry.
constexpr int kLevel = 6;
constexpr zip_uint16_t kDosTime = 0;        // 00:00:00
constexpr zip_uint16_t kDosDate = 0x21;     // 1980-01-01, the format's first day
constexpr zip_uint32_t kFileMode = 0100644; // a plain file, rw-r--r--

// The library's error as ours: a failed system call is the I/O error it
// carries, anything else the library's own refusal.
CoreError archive_error(zip_error_t* error) {
    // A missing file becomes the standard ENOENT I/O error. A system error with a nonzero errno
    // becomes an I/O error with that errno. Anything else becomes a config error carrying libzip's
    // message.
    if (zip_error_code_zip(error) == ZIP_ER_NOENT)
        return CoreError::io(std::error_code(ENOENT, std::generic_category()));
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
        return CoreError::io(std::error_code(zip_error_code_system(error), std::generic_category()));
    return CoreError::config(std::string("zip: ") + zip_error_strerror(error));
}

// Turns the integer code that zip_open reports into a zip_error_t, converts it, then frees it.
CoreError open_error(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    CoreError e = archive_error(&error);
    zip_error_fini(&error);
    return e;
}

struct ArchiveCloser {
    // zip_discard frees the archive without writing pending changes, so an archive dropped on an
    // early failure return is never saved.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Result<Archive> create_archive(const std::filesystem::path& path) {
    int code = 0;
    // ZIP_TRUNCATE empties any existing archive. Nothing reaches disk until close_archive.
    Archive archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) return fail(open_error(code));
    return archive;
}

Status close_archive(Archive& archive) {
    // On failure the pointer is still owned, so the Archive destructor discards it later.
    if (zip_close(archive.get()) < 0) return fail(archive_error(zip_get_error(archive.get())));
    // zip_close freed it: the closer must not discard it again.
    static_cast<void>(archive.release());
    return {};
}

Status add_entry(zip_t* archive, const std::string& name, zip_source_t* source) {
    // A source constructor that returned null is reported here with the archive's own error.
    if (source == nullptr) return fail(archive_error(zip_get_error(archive)));
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // The archive did not take the source, so it has to be freed here. Once zip_file_add
        // succeeds, the archive owns the source, even if a later step fails.
        zip_source_free(source);
        return fail(archive_error(zip_get_error(archive)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // The Unix mode goes in the upper 16 bits of the external attributes, so 0100644 is shifted
    // left 16.
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kLevel) < 0 ||
        zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) < 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kFileMode << 16) < 0)
        return fail(archive_error(zip_get_error(archive)));
    return {};
}

// One packed entry's compressed data as a source of the report archive. Its
// one-entry archive is open only while the report archive copies it, so the
// descriptors in use stay at one or two however many entries there are.
class PackedSource {
  public:
    // Keeps only the size, compressed size, CRC and method of the entry, and the valid mask names
    // exactly those. This lets the report archive take the raw compressed reads as data that is
    // already compressed.
    PackedSource(std::filesystem::path path, const zip_stat_t& entry) : path_(std::move(path)) {
        zip_stat_init(&stat_);
        stat_.valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
        stat_.size = entry.size;
        stat_.comp_size = entry.comp_size;
        stat_.crc = entry.crc;
        stat_.comp_method = entry.comp_method;
        zip_error_init(&error_);
    }
    ~PackedSource() {
        close();
        zip_error_fini(&error_);
    }
    PackedSource(const PackedSource&) = delete;
    PackedSource& operator=(const PackedSource&) = delete;

    // libzip hands the object back as void*. This casts it and forwards the command to run.
    static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<PackedSource*>(self)->run(data, len, cmd);
    }

  private:
    zip_int64_t run(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
        case ZIP_SOURCE_OPEN: {
            int code = 0;
            // Opened at OPEN rather than in the constructor, so only the entry currently being
            // copied holds a descriptor.
            archive_ = zip_open(path_.c_str(), ZIP_RDONLY, &code);
            if (archive_ == nullptr) {
                zip_error_set(&error_, code, errno);
                return -1;
            }
            // Index 0 is the only entry. ZIP_FL_COMPRESSED gives the stored bytes without
            // inflating them.
            file_ = zip_fopen_index(archive_, 0, ZIP_FL_COMPRESSED);
            if (file_ == nullptr) {
                take_error(zip_get_error(archive_));
                close();
                return -1;
            }
            return 0;
        }
        case ZIP_SOURCE_READ: {
            const zip_int64_t n = zip_fread(file_, data, len);
            // The error is kept so that a later ZIP_SOURCE_ERROR command can report it.
            if (n < 0) take_error(zip_file_get_error(file_));
            return n;
        }
        case ZIP_SOURCE_CLOSE: close(); return 0;
        case ZIP_SOURCE_STAT:
            // The caller's buffer must be large enough for a whole zip_stat_t.
            if (len < sizeof stat_) {
                zip_error_set(&error_, ZIP_ER_INVAL, 0);
                return -1;
            }
            *static_cast<zip_stat_t*>(data) = stat_;
            return sizeof stat_;
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, len);
        // libzip owns the object from zip_source_function on and frees it with this command, so it
        // must be allocated with new.
        case ZIP_SOURCE_FREE: delete this; return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

    void take_error(zip_error_t* from) {
        zip_error_set(&error_, zip_error_code_zip(from), zip_error_code_system(from));
    }

    // Safe to call again, since the pointers are nulled. The destructor relies on this after a
    // CLOSE command has already run.
    void close() {
        if (file_ != nullptr) zip_fclose(file_);
        if (archive_ != nullptr) zip_discard(archive_);
        file_ = nullptr;
        archive_ = nullptr;
    }

    std::filesystem::path path_;
    zip_stat_t stat_;
    zip_error_t error_;
    zip_t* archive_ = nullptr;
    zip_file_t* file_ = nullptr;
};

// The packed entry's facts, read with its archive open for this call only.
Result<zip_source_t*> packed_source(zip_t* za, const std::filesystem::path& packed) {
    int code = 0;
    // This archive is opened only to read entry 0's facts. The Archive wrapper discards it when
    // this function returns.
    Archive source(zip_open(packed.c_str(), ZIP_RDONLY, &code));
    if (!source) return fail(open_error(code));
    zip_stat_t entry;
    if (zip_stat_index(source.get(), 0, 0, &entry) < 0) return fail(archive_error(zip_get_error(source.get())));
    auto* state = new PackedSource(packed, entry);
    zip_source_t* out = zip_source_function(za, &PackedSource::callback, state);
    // If no source was made, the state is freed here and null is returned, which add_entry turns
    // into an error.
    if (out == nullptr) delete state;
    return out;
}

} // namespace

Status pack_entry(const std::filesystem::path& packed, std::string_view bytes) {
    auto archive = create_archive(packed);
    if (!archive) return fail(std::move(archive.error()));
    // The bytes stay ours until the archive is closed.
    if (auto added =
            add_entry(archive->get(), "entry", zip_source_buffer(archive->get(), bytes.data(), bytes.size(), 0));
        !added)
        return fail(std::move(added.error()));
    return close_archive(*archive);
}

Status pack_file_entry(const std::filesystem::path& packed, const std::filesystem::path& plain) {
    auto archive = create_archive(packed);
    if (!archive) return fail(std::move(archive.error()));
    // Offset 0 and length -1 mean the whole file. The file is read at close, not when the entry is
    // added.
    if (auto added = add_entry(archive->get(), "entry", zip_source_file(archive->get(), plain.c_str(), 0, -1)); !added)
        return fail(std::move(added.error()));
    return close_archive(*archive);
}

Result<std::uint64_t> write_report_archive(const std::filesystem::path& zip_path, std::string_view document,
                                           const std::vector<ArchiveFile>& files) {
    auto archive = create_archive(zip_path);
    if (!archive) return fail(std::move(archive.error()));
    zip_t* za = archive->get();
    // The document buffer is read only at close_archive, which is called within this function, so
    // it stays valid.
    if (auto added =
            add_entry(za, std::string(kReportInfoName), zip_source_buffer(za, document.data(), document.size(), 0));
        !added)
        return fail(std::move(added.error()));
    // Each packed entry's compressed data is copied as it is when the
    // archive closes.
    for (const auto& file : files) {
        auto source = packed_source(za, file.packed);
        if (!source) return fail(std::move(source.error()));
        // Entries follow the order of files. A name already in the archive makes zip_file_add
        // fail, and that comes back as a "zip:" config error.
        if (auto added = add_entry(za, file.name, *source); !added) return fail(std::move(added.error()));
    }
    if (auto closed = close_archive(*archive); !closed) return fail(std::move(closed.error()));

    std::error_code ec;
    // Read after closing, because the file is written only at close.
    const std::uint64_t size = std::filesystem::file_size(zip_path, ec);
    if (ec) return fail(CoreError::io(ec));
    return size;
}

} // namespace bm
