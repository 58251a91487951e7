#include "report/archive.hpp"

#include <cerrno>
#include <memory>
#include <system_error>

#include <zip.h>

namespace bm {

namespace {

constexpr int kLevel = 6;
constexpr zip_uint16_t kDosTime = 0;        // 00:00:00
constexpr zip_uint16_t kDosDate = 0x21;     // 1980-01-01, the format's first day
constexpr zip_uint32_t kFileMode = 0100644; // a plain file, rw-r--r--

// The library's error as ours: a failed system call is the I/O error it
// carries, anything else the library's own refusal.
CoreError archive_error(zip_error_t* error) {
    if (zip_error_code_zip(error) == ZIP_ER_NOENT)
        return CoreError::io(std::error_code(ENOENT, std::generic_category()));
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0)
        return CoreError::io(std::error_code(zip_error_code_system(error), std::generic_category()));
    return CoreError::config(std::string("zip: ") + zip_error_strerror(error));
}

CoreError open_error(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    CoreError e = archive_error(&error);
    zip_error_fini(&error);
    return e;
}

struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Result<Archive> create_archive(const std::filesystem::path& path) {
    int code = 0;
    Archive archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!archive) return fail(open_error(code));
    return archive;
}

Status close_archive(Archive& archive) {
    if (zip_close(archive.get()) < 0) return fail(archive_error(zip_get_error(archive.get())));
    archive.release();
    return {};
}

Status add_entry(zip_t* archive, const std::string& name, zip_source_t* source) {
    if (source == nullptr) return fail(archive_error(zip_get_error(archive)));
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return fail(archive_error(zip_get_error(archive)));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kLevel) < 0 ||
        zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) < 0 ||
        zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kFileMode << 16) < 0)
        return fail(archive_error(zip_get_error(archive)));
    return {};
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

Result<std::uint64_t> write_report_archive(const std::filesystem::path& zip_path, std::string_view document,
                                           const std::vector<ArchiveFile>& files) {
    auto archive = create_archive(zip_path);
    if (!archive) return fail(std::move(archive.error()));
    zip_t* za = archive->get();
    if (auto added =
            add_entry(za, std::string(kReportInfoName), zip_source_buffer(za, document.data(), document.size(), 0));
        !added)
        return fail(std::move(added.error()));
    // Each packed entry's compressed data is copied when the archive closes,
    // so its one-entry archive stays open until then.
    std::vector<Archive> sources;
    for (const auto& file : files) {
        int code = 0;
        Archive source(zip_open(file.packed.c_str(), ZIP_RDONLY, &code));
        if (!source) return fail(open_error(code));
        if (auto added = add_entry(za, file.name, zip_source_zip(za, source.get(), 0, 0, 0, -1)); !added)
            return fail(std::move(added.error()));
        sources.push_back(std::move(source));
    }
    if (auto closed = close_archive(*archive); !closed) return fail(std::move(closed.error()));

    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(zip_path, ec);
    if (ec) return fail(CoreError::io(ec));
    return size;
}

} // namespace bm
