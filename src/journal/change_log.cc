/*
 * Encodes each edit by appending an operation byte and its arguments to bytes_, and decodes such
 * bytes back into calls on a visitor. One loop, walk, serves both check_changes (without a
 * visitor) and replay_changes (with one), so bytes are checked by the same parsing that later
 * applies them. What a ChangeLog method puts must match, in order and width, what walk gets for
 * the same Op; for nodes both sides expand OSTREL_NODE_FIELDS. Decoding errors travel as
 * exceptions, which check_changes turns into text.
 */
#include "journal/change_log.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace ostrel::journal {

namespace {

// These numbers are stored in the record, so changing one makes earlier records decode as
// something else. A new operation needs a case in walk as well.
enum class Op : std::uint8_t {
  upsert_node = 1,
  upsert_nodes = 2,
  upsert_edge = 3,
  delete_node = 4,
  delete_nodes_for_file = 5,
  record_indexed_file = 6,
  tidy = 7,
};

// How an embedding is kept: none, floats (every component exact), doubles.
enum class Form : std::uint8_t { none = 0, floats = 1, doubles = 2 };

// Copies the value's bytes as they lie in memory, so the width written is that of T. Callers name
// T where the argument's own type might differ from the width that get reads.
template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Writes the length, then the text without a terminator: "abc" takes 4 + 3 = 7 bytes. The size is
// tested before the cast, since a length cut to 32 bits would make the decoder take the rest of
// the text for the next fields.
void put_string(std::string& out, std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("journal: a string of more than 4 GiB cannot be logged");
  put<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text.data(), text.size());
}

// The form byte tells the decoder what follows; an empty embedding is that byte alone, with no
// count. Three components take 1 + 4 + 12 = 17 bytes as floats and 1 + 4 + 24 = 29 as doubles.
void put_embedding(std::string& out, const Embedding& embedding) {
  if (embedding.empty()) {
    put(out, Form::none);
    return;
  }
  const auto count = static_cast<std::uint32_t>(embedding.size());
  if (embedding.exact()) {
    put(out, Form::floats);
    put(out, count);
    out.append(reinterpret_cast<const char*>(embedding.floats()), count * sizeof(float));
  } else {
    put(out, Form::doubles);
    put(out, count);
    const std::size_t at = out.size();
    out.resize(at + count * sizeof(double));
    embedding.copy_doubles(reinterpret_cast<double*>(&out[at]));
  }
}

// Reads what ChangeLog wrote; every read is bounds-checked, and a short or
// malformed input is reported with the offset where it went wrong.
class Decoder {
 public:
  // Only a view is held, so the bytes must outlive the decoder and the views from get_view.
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }
  std::size_t at() const { return at_; }

  template <typename T>
  T get() {
    // The check comes before the copy and the advance, so at_ never passes the end of the input.
    need(sizeof(T));
    T value;
    std::memcpy(&value, bytes_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return value;
  }
  std::string_view get_view() {
    const auto size = get<std::uint32_t>();
    need(size);
    const std::string_view text = bytes_.substr(at_, size);
    at_ += size;
    return text;
  }
  std::string get_string() { return std::string(get_view()); }
  Embedding get_embedding() {
    const auto form = get<Form>();
    if (form == Form::none) return {};
    const auto count = get<std::uint32_t>();
    if (form == Form::floats) {
      need(std::size_t{count} * sizeof(float));
      Embedding e = Embedding::from_floats(bytes_.data() + at_, count);
      at_ += std::size_t{count} * sizeof(float);
      return e;
    }
    if (form != Form::doubles) throw std::runtime_error("an unknown embedding form");
    need(std::size_t{count} * sizeof(double));
    const char* base = bytes_.data() + at_;
    at_ += std::size_t{count} * sizeof(double);
    // Each double is copied out with memcpy because it can start at any offset in the record, not
    // just at an aligned one.
    return Embedding::build(count, [base](std::size_t i) {
      double value;
      std::memcpy(&value, base + i * sizeof(double), sizeof(double));
      return value;
    });
  }
  // Each field's kind is pasted into a macro name, so STRING, BYTE, LONG and EMBEDDING pick the
  // matching getter. A new kind needs a macro here and its counterpart in ChangeLog::put_node; a
  // reordered field list changes how stored records are read.
  NodeData get_node() {
    NodeData node;
#define OSTREL_GET_STRING(name) node.name = get_string();
#define OSTREL_GET_BYTE(name) node.name = get<std::uint8_t>();
#define OSTREL_GET_LONG(name) node.name = get<std::int64_t>();
#define OSTREL_GET_EMBEDDING(name) node.name = get_embedding();
#define OSTREL_GET_FIELD(kind, name, init) OSTREL_GET_##kind(name)
    OSTREL_NODE_FIELDS(OSTREL_GET_FIELD)
#undef OSTREL_GET_FIELD
#undef OSTREL_GET_EMBEDDING
#undef OSTREL_GET_LONG
#undef OSTREL_GET_BYTE
#undef OSTREL_GET_STRING
    return node;
  }

 private:
  void need(std::size_t size) const {
    // Compares with what is left rather than testing at_ + size, which could wrap for a huge size.
    // The subtraction cannot wrap, as at_ stays within the input.
    if (size > bytes_.size() - at_) throw std::runtime_error("the changes end part-way");
  }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Walks the changes; with a visitor, applies them too.
std::size_t walk(std::string_view bytes, ChangeVisitor* visitor) {
  Decoder in(bytes);
  std::size_t vectors = 0;
  while (!in.done()) {
    switch (in.get<Op>()) {
      case Op::upsert_node: {
        NodeData node = in.get_node();
        // Counted by the same rule as in ChangeLog::put_node, so a decoded record yields the
        // number the log had.
        vectors += node.embedding.empty() ? 0 : 1;
        if (visitor != nullptr) visitor->upsert_node(node);
        break;
      }
      case Op::upsert_nodes: {
        const auto count = in.get<std::uint32_t>();
        std::vector<NodeData> nodes;
        // Each record takes more than one byte: a count beyond the bytes left is damage.
        if (count > bytes.size() - in.at()) throw std::runtime_error("a batch larger than its bytes");
        // The test above bounds this by the input's length, so a damaged count of 4,000,000,000 in
        // a short record is refused before memory is asked for.
        nodes.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          nodes.push_back(in.get_node());
          vectors += nodes.back().embedding.empty() ? 0 : 1;
        }
        // The visitor gets the batch once all of it has decoded; a record cut inside the batch
        // hands over none of its nodes.
        if (visitor != nullptr) visitor->upsert_nodes(nodes);
        break;
      }
      case Op::upsert_edge: {
        const std::string source = in.get_string();
        const std::string target = in.get_string();
        const auto type = in.get<std::int32_t>();
        const std::string file = in.get_string();
        const std::string sha = in.get_string();
        const auto at = in.get<std::int64_t>();
        if (visitor != nullptr) visitor->upsert_edge(source, target, type, file, sha, at);
        break;
      }
      case Op::delete_node: {
        const std::string id = in.get_string();
        if (visitor != nullptr) visitor->delete_node(id);
        break;
      }
      case Op::delete_nodes_for_file: {
        const std::string file = in.get_string();
        if (visitor != nullptr) visitor->delete_nodes_for_file(file);
        break;
      }
      case Op::record_indexed_file: {
        const std::string path = in.get_string();
        const std::string sha = in.get_string();
        const auto at = in.get<std::int64_t>();
        if (visitor != nullptr) visitor->record_indexed_file(path, sha, at);
        break;
      }
      case Op::tidy:
        if (visitor != nullptr) visitor->tidy();
        break;
      // get<Op> accepts whatever byte is there, so values outside the enumerators, 0 included, end
      // here.
      default:
        throw std::runtime_error("an unknown change");
    }
  }
  return vectors;
}

}  // namespace

void ChangeLog::put_node(const NodeData& node) {
#define OSTREL_PUT_STRING(name) put_string(bytes_, node.name.view());
#define OSTREL_PUT_BYTE(name) put<std::uint8_t>(bytes_, node.name);
#define OSTREL_PUT_LONG(name) put<std::int64_t>(bytes_, node.name);
#define OSTREL_PUT_EMBEDDING(name) put_embedding(bytes_, node.name);
#define OSTREL_PUT_FIELD(kind, name, init) OSTREL_PUT_##kind(name)
  OSTREL_NODE_FIELDS(OSTREL_PUT_FIELD)
#undef OSTREL_PUT_FIELD
#undef OSTREL_PUT_EMBEDDING
#undef OSTREL_PUT_LONG
#undef OSTREL_PUT_BYTE
#undef OSTREL_PUT_STRING
  if (!node.embedding.empty()) ++vectors_;
}

void ChangeLog::upsert_node(const NodeData& node) {
  put(bytes_, Op::upsert_node);
  put_node(node);
}

// `count` must not exceed nodes.size(), as the loop indexes without a check.
void ChangeLog::upsert_nodes(const std::vector<NodeData>& nodes, std::size_t count) {
  put(bytes_, Op::upsert_nodes);
  put<std::uint32_t>(bytes_, static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) put_node(nodes[i]);
}

void ChangeLog::upsert_edge(std::string_view source_id, std::string_view target_id,
                            std::int32_t edge_type, std::string_view source_file,
                            std::string_view git_sha, std::int64_t indexed_at) {
  put(bytes_, Op::upsert_edge);
  put_string(bytes_, source_id);
  put_string(bytes_, target_id);
  put(bytes_, edge_type);
  put_string(bytes_, source_file);
  put_string(bytes_, git_sha);
  put(bytes_, indexed_at);
}

void ChangeLog::delete_node(std::string_view node_id) {
  put(bytes_, Op::delete_node);
  put_string(bytes_, node_id);
}

void ChangeLog::delete_nodes_for_file(std::string_view source_file) {
  put(bytes_, Op::delete_nodes_for_file);
  put_string(bytes_, source_file);
}

void ChangeLog::record_indexed_file(std::string_view file_path, std::string_view git_sha,
                                    std::int64_t indexed_at) {
  put(bytes_, Op::record_indexed_file);
  put_string(bytes_, file_path);
  put_string(bytes_, git_sha);
  put(bytes_, indexed_at);
}

void ChangeLog::tidy() {
  put(bytes_, Op::tidy);
}

// clear() alone may keep the capacity, so shrink_to_fit asks for the memory of a large transaction
// to be given back.
void ChangeLog::clear() {
  bytes_.clear();
  bytes_.shrink_to_fit();
  vectors_ = 0;
}

// On failure `vectors` is left as it was. Running out of memory says nothing about the bytes, so
// bad_alloc is passed on instead of being reported as damage.
std::string check_changes(std::string_view bytes, std::size_t* vectors) {
  try {
    const std::size_t found = walk(bytes, nullptr);
    if (vectors != nullptr) *vectors = found;
    return {};
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Changes reach the visitor as they are decoded, so a decoding error part-way would leave the
// earlier ones applied. That is why the bytes are to be checked first.
void replay_changes(std::string_view bytes, ChangeVisitor& visitor) {
  walk(bytes, &visitor);
}

}  // namespace ostrel::journal
