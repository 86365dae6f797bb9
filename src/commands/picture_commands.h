// The picture and thumbnail commands. Pictures cross the interface as strict Base64 text
// (util/base64.h) and come back as data URLs; the commands never decode or scale an image.
//
// add_item_image decodes before the space is looked up (a bad text is refused even for an unknown
// space), then takes "db" then "clock". put_item_thumb refuses a text longer than
// kMaxThumbTextBytes by its length alone, decodes, then takes "db" only (a thumbnail is local cache,
// not an operation of the log) and is refused while a restart is pending. The three reads take "db"
// alone; get_item_thumb holds it across its two reads, so the picture cannot vanish between them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/app_spaces.h"
#include "commands/records.h"
#include "notebook/repo.h"

namespace qv::commands {

// The Base64 length of the largest thumbnail the storage takes (131,072 bytes).
inline constexpr size_t kMaxThumbTextBytes = 174764;

repo::ItemImage add_item_image(const std::string& space_id, const std::string& item_id, const std::string& mime,
                               const std::string& data_b64, app::AppSpaces& spaces);
std::vector<repo::ItemImage> list_item_images(const std::string& space_id, const std::string& item_id,
                                              app::AppSpaces& spaces);
// The picture's data URL under its stored MIME type.
std::string get_item_image(const std::string& space_id, const std::string& image_id, app::AppSpaces& spaces);
// The cached thumbnail (image/jpeg, thumb true), else the full picture (thumb false).
ImageDataView get_item_thumb(const std::string& space_id, const std::string& image_id, app::AppSpaces& spaces);
void put_item_thumb(const std::string& space_id, const std::string& image_id, const std::string& data_b64,
                    app::AppSpaces& spaces);
void delete_item_image(const std::string& space_id, const std::string& image_id, app::AppSpaces& spaces);

}  // namespace qv::commands
