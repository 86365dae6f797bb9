// Replay of pictures and their 「图N」 numbering.
//
// An image_add carries only a picture's metadata; its bytes arrive later (apply_image_bytes). The
// effective number of every picture of an item is a pure function of all image_add ops of that item
// in stamp order: the later of two claimants of a number moves to one above the highest number given
// so far. A stored seq is only a cache of that function, so every device converges; the device that
// last wrote the item's text corrects the references in it and sends the correction as an edit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "replay/replay.h"

namespace qv::clock {
struct Hlc;
}

namespace qv::replay {

struct EffectiveNumber {
  int64_t seq = 0;
  std::string add_hlc;  // the stamp of the picture's image_add
};
struct EffectiveNumbering {
  std::map<std::string, EffectiveNumber> by_image;
  int64_t highest = 0;
};

// Nothing when the item has no image_add in the log. skip_op_id leaves one op out (the numbering as
// it was before that op). Throws InvalidOp "「图N」有效编号超上限 {}(撞号顺延)" when a moved
// picture would pass 1,000,000, Storage for a failed read.
std::optional<EffectiveNumbering> image_effective_numbers(const Conn& conn, std::string_view item_id,
                                                          std::string_view skip_op_id = {});

struct RenumberEntry {
  std::string image_id, add_hlc;
  int64_t old_seq = 0, new_seq = 0;
};
// Raises the item's counter to the highest effective number and moves stored rows to their
// effective numbers (largest new number first). Returns the entries applied. Throws OpError.
std::vector<RenumberEntry> reconcile_item_images(const Conn& conn, std::string_view item_id);

// Corrects the item's text when this device wrote it last: references to pictures added before that
// write are mapped old → new, the text stored, the clock moved past `replayed` and the edit recorded
// as a content set_field. Returns whether the text was rewritten. Throws Error (a text) on failure.
bool rewrite_content_image_refs(const Conn& conn, clock::Clock& clock, std::string_view item_id,
                                const clock::Hlc& replayed, const std::vector<RenumberEntry>& entries);

// A reference is 图 followed by one or more ASCII digits read as a decimal 64-bit number (图02 is 2;
// a run too long for 64 bits is no reference).
std::set<int64_t> scan_image_refs(std::string_view text);
// Replaces each reference whose number is a key of the map; nothing when none was replaced.
std::optional<std::string> scan_image_refs(std::string_view text, const std::map<int64_t, int64_t>& renumber);

struct ImageAdd;
struct ImageTombstone;

// hlc is the op's parsed stamp.
ApplyOutcome apply_image_add(const Conn& conn, clock::Clock& clock, const RemoteOp& op, const clock::Hlc& hlc,
                             const ImageAdd& add);
ApplyOutcome apply_image_tombstone(const Conn& conn, const RemoteOp& op, const ImageTombstone& tombstone);

struct ImageBytesOutcome {
  enum class Kind { Stored, Discarded, AlreadyPresent };
  Kind kind;
  int64_t seq = 0;  // Stored: the number the picture received
};
// Verifies and stores a picture's bytes in a transaction of its own. REQUIRES: no open transaction;
// the space's "db" lock held. Throws Error with the text of the failure; nothing is written then.
ImageBytesOutcome apply_image_bytes(const Conn& conn, std::string_view image_id, std::span<const uint8_t> data);

// Replay's readers of the log.
std::optional<std::string> select_item_content_max_hlc(const Conn& conn, std::string_view item_id);
std::string select_item_content(const Conn& conn, std::string_view item_id);
std::optional<std::optional<std::string>> select_image_add_item_id(const Conn& conn, std::string_view image_id);
std::optional<std::string> select_image_tombstone_other_item(const Conn& conn, std::string_view image_id,
                                                             std::string_view item_id);
int64_t count_image_adds(const Conn& conn, std::string_view image_id);

}  // namespace qv::replay
