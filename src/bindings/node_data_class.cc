// NodeData in Python: one property per field of OSTREL_NODE_FIELDS, the
// keyword constructor over the same table, value equality, repr, and copying
// and pickling by the fields' values.
#include "graph/node_data.h"

#include <string_view>

#include "convert.h"

namespace ostrel::bindings {

namespace {

using namespace nb::literals;

// What each field holds, in field order; the rules of its kind follow it in
// the property's documentation.
constexpr std::pair<const char*, const char*> kFieldDocs[] = {
    {"id", "The caller's id of the node, unique in the store."},
    {"type", "The node's type: NODE_TYPE_CUE, NODE_TYPE_TAG or NODE_TYPE_CONTENT."},
    {"status",
     "NODE_STATUS_ACTIVE, or NODE_STATUS_DELETED: such a node is never found by a search and is "
     "removed with its edges before the next read that needs a tidy graph."},
    {"indexed_at", "When the node's source was indexed, on the caller's clock."},
    {"deleted_at", "When the node was marked deleted, on the caller's clock."},
    {"deleted_by_commit", "The commit that deleted the node."},
    {"source_file",
     "The file the node comes from; delete_nodes_for_file and list_node_ids find nodes by it."},
    {"git_sha", "The git SHA of source_file when the node was indexed."},
    {"cue_type", "A cue's kind: CUE_TYPE_*."},
    {"text", "A cue's text."},
    {"category", "A tag's category: TAG_CATEGORY_* (TAG_CATEGORY_LANGUAGE unless set)."},
    {"value", "A tag's value."},
    {"kind", "A content node's kind: CONTENT_KIND_*."},
    {"memory_layer", "The node's memory layer: MEMORY_LAYER_* (MEMORY_LAYER_SEMANTIC unless set)."},
    {"symbol_name", "A content node's symbol name."},
    {"signature", "A content node's signature."},
    {"docstring", "A content node's docstring."},
    {"body", "A content node's source text."},
    {"embedding",
     "The vector that vector_search compares, read as a list of floats (embedding_array() gives "
     "its float32 values without Python floats); empty for a node without one."},
    {"embedding_model", "The model that made the embedding."},
    {"embedding_model_version", "That model's version."},
};

// Indexed by Kind, so the entries must stay in the order of that enumeration. Each begins with a
// space because field_doc appends it directly to the field's own sentence.
constexpr const char* kKindRules[] = {
    // STRING, BYTE, LONG, EMBEDDING
    " A str; setting anything else raises TypeError.",
    " An int in 0..255 (any value is kept, none is checked against the constants); setting "
    "another int raises OverflowError, anything else TypeError.",
    " A signed 64-bit int; setting anything else raises TypeError.",
    " Set from a sequence of floats or a 1-D float32 or float64 buffer such as a numpy array "
    "(kept bit for bit as the list of its values would be); anything else raises TypeError. "
    "upsert_node refuses a length other than embedding_dim(), a component that is not a "
    "finite 32-bit float or components whose squares sum past the largest one.",
};
// The names double as macro tokens: the kind column of OSTREL_NODE_FIELDS is pasted into set_,
// bind_ and Arg names, so a new kind needs one of each, along with a rule above and overloads of
// python_value and default_of.
enum Kind { STRING, BYTE, LONG, EMBEDDING };

// Looks the field up by name, so the order of kFieldDocs does not affect the result. The bind
// functions call this while the module is being initialised, so a field added to the table without
// an entry in kFieldDocs makes the import fail instead of leaving a property undocumented.
std::string field_doc(const char* name, Kind kind) {
  for (const auto& [field, doc] : kFieldDocs)
    if (std::string_view(field) == name) return std::string(doc) + kKindRules[kind];
  throw std::logic_error(std::string("NodeData field without documentation: ") + name);
}

// Each kind's Python value, conversion from an argument, and property.
nb::object python_value(const SharedString& v) {
  // The length is passed along, so a NUL character inside the text does not cut it short.
  return nb::str(v.data(), v.size());
}
nb::object python_value(std::uint8_t v) {
  return nb::int_(v);
}
nb::object python_value(std::int64_t v) {
  return nb::int_(v);
}
// Goes through doubles(), not floats(), so that repr and pickling carry the values the embedding
// property shows and not their float32 rounding.
nb::object python_value(const Embedding& v) {
  return nb::cast(v.doubles());
}

// The keyword constructor's parameter type and default per kind.
using ArgSTRING = std::string_view;
using ArgBYTE = std::int64_t;
using ArgLONG = std::int64_t;
using ArgEMBEDDING = const Embedding&;
// The default_of overloads turn a field's default into a type that nb::arg can convert to Python.
// The Embedding caster declares only the direction from Python, so an embedding's default is
// passed as a vector of doubles and appears as a list.
std::string default_of(const SharedString& v) {
  return v.str();
}
int default_of(std::uint8_t v) {
  return v;
}
std::int64_t default_of(std::int64_t v) {
  return v;
}
std::vector<double> default_of(const Embedding& v) {
  return v.doubles();
}

// The setters share one signature so that the macros can call set_##kind without knowing the
// field. Only set_BYTE uses the last parameter, since it alone checks a range; for the other kinds
// a wrong type has already failed in the conversion from Python.
void set_STRING(SharedString& field, std::string_view value, const char*) {
  field = SharedString(value);
}
void set_BYTE(std::uint8_t& field, std::int64_t value, const char* what) {
  field = byte_value(value, what);
}
void set_LONG(std::int64_t& field, std::int64_t value, const char*) {
  field = value;
}
void set_EMBEDDING(Embedding& field, const Embedding& value, const char*) {
  field = value;
}

// A str in Python; setting the field gives the record a new string, never
// writing into storage that copies of the record share (graph/shared_string.h).
template <SharedString NodeData::*Field>
void bind_STRING(nb::class_<NodeData>& cls, const char* name) {
  // The field is a template argument, so the two lambdas need no captures. The getter's view
  // refers to the record's own storage and is turned into a Python str as the call returns.
  cls.def_prop_rw(
      name, [](const NodeData& n) { return (n.*Field).view(); },
      [](NodeData& n, std::string_view value) { n.*Field = SharedString(value); },
      field_doc(name, STRING).c_str());
}
template <std::uint8_t NodeData::*Field>
void bind_BYTE(nb::class_<NodeData>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const NodeData& n) -> int { return n.*Field; },
      [what = "NodeData." + std::string(name)](NodeData& n, std::int64_t value) {
        n.*Field = byte_value(value, what.c_str());
      },
      field_doc(name, BYTE).c_str());
}
template <std::int64_t NodeData::*Field>
void bind_LONG(nb::class_<NodeData>& cls, const char* name) {
  cls.def_rw(name, Field, field_doc(name, LONG).c_str());
}
// A list of floats in Python, made afresh on every read; setting the field
// gives the record new storage, never writing into storage that copies of the
// record share (graph/embedding.h).
template <Embedding NodeData::*Field>
void bind_EMBEDDING(nb::class_<NodeData>& cls, const char* name) {
  // Since a read gives a separate list, appending to it or changing an item does not alter the
  // record; only assigning the property does.
  cls.def_prop_rw(
      name, [](const NodeData& n) { return (n.*Field).doubles(); },
      [](NodeData& n, const Embedding& value) { n.*Field = value; },
      field_doc(name, EMBEDDING).c_str());
}

// One default record, built on first use, serves both the constructor's defaults and repr's test
// of what to leave out, so the two cannot disagree.
const NodeData& defaults() {
  static const NodeData made;
  return made;
}

bool same_fields(const NodeData& a, const NodeData& b) {
// Expands to one comparison per field of the table and returns at the first difference, so a field
// added to the table takes part in equality without a change here.
#define OSTREL_SAME_FIELD(kind, name, init) \
  if (!(a.name == b.name)) return false;
  OSTREL_NODE_FIELDS(OSTREL_SAME_FIELD)
#undef OSTREL_SAME_FIELD
  return true;
}

// NodeData(field=value, ...) for every field that differs from its default:
// evaluated, it builds an equal record.
std::string repr(const NodeData& n) {
  std::string out = "NodeData(";
  bool first = true;
  // The handle does not own its value; the temporary made by python_value lives until the call to
  // add ends, which is long enough to take its repr. A record whose only changed field is id "a"
  // gives NodeData(id='a').
  auto add = [&](const char* name, nb::handle value) {
    out += first ? "" : ", ";
    out += name;
    out += '=';
    out += nb::repr(value).c_str();
    first = false;
  };
#define OSTREL_REPR_FIELD(kind, name, init) \
  if (!(n.name == defaults().name)) add(#name, python_value(n.name));
  OSTREL_NODE_FIELDS(OSTREL_REPR_FIELD)
#undef OSTREL_REPR_FIELD
  return out + ")";
}

// The fields by name, as pickling and copying carry them.
nb::dict state_of(const NodeData& n) {
  nb::dict state;
// Unlike repr, this writes fields that hold their default too, so a state names every field and
// does not depend on the defaults in force when it is loaded.
#define OSTREL_STATE_FIELD(kind, name, init) state[#name] = python_value(n.name);
  OSTREL_NODE_FIELDS(OSTREL_STATE_FIELD)
#undef OSTREL_STATE_FIELD
  return state;
}

// A record from such a state: fields it does not name keep their default; a
// name that is no field, or a value its field refuses, raises.
NodeData from_state(const nb::dict& state) {
  // The values go into a local record, so an exception halfway through the state leaves no partly
  // filled record behind.
  NodeData made;
  for (auto [key, value] : state) {
    const std::string name = nb::cast<std::string>(key);
    bool known = false;
// Expands to one test per field, and the matching one converts the value to its kind's argument
// type. decay_t turns const Embedding& into a plain Embedding, so the cast yields a value and not
// a reference into a temporary. A string arrives as a view into the Python str, which the state
// keeps alive while the setter runs.
#define OSTREL_STATE_SET(kind, field, init)                                               \
  if (name == #field) {                                                                   \
    set_##kind(made.field, nb::cast<std::decay_t<Arg##kind>>(value), "NodeData." #field); \
    known = true;                                                                         \
  }
    OSTREL_NODE_FIELDS(OSTREL_STATE_SET)
#undef OSTREL_STATE_SET
    if (!known) throw std::invalid_argument("NodeData has no field " + name);
  }
  return made;
}

}  // namespace

void register_node_data(nb::module_& m) {
  nb::class_<NodeData> cls(
      m, "NodeData",
      "One node's record: its id, type and provenance, the text fields of its type, and its "
      "embedding. Records are values: upsert_node stores a copy, get_node and neighbors return "
      "copies, two records are equal when all their fields are, and copy, deepcopy and pickle "
      "carry every field.");

// The leading comma lets the list follow the self parameter directly, giving "NodeData* self,
// ArgSTRING id, ArgBYTE type" and so on. OSTREL_INIT_ARG walks the same table, which keeps names
// and defaults in step with the parameters, as nanobind pairs them by position.
#define OSTREL_INIT_PARAM(kind, name, init) , Arg##kind name
#define OSTREL_INIT_SET(kind, name, init) set_##kind(made.name, name, "NodeData." #name);
#define OSTREL_INIT_ARG(kind, name, init) , nb::arg(#name) = default_of(defaults().name)
  // The record is filled in made and moved into the object's raw storage only at the end. If
  // set_BYTE throws for one field, nothing has been constructed in self, so no half-built record
  // needs destroying.
  cls.def(
      "__init__",
      [](NodeData* self OSTREL_NODE_FIELDS(OSTREL_INIT_PARAM)) {
        NodeData made;
        OSTREL_NODE_FIELDS(OSTREL_INIT_SET)
        new (self) NodeData(std::move(made));
      },
      nb::kw_only() OSTREL_NODE_FIELDS(OSTREL_INIT_ARG),
      "Makes a node record from the fields named, the others at their default; raises "
      "TypeError or OverflowError for a value its field refuses.");
#undef OSTREL_INIT_ARG
#undef OSTREL_INIT_SET
#undef OSTREL_INIT_PARAM

// Passes the field both as a member pointer, fixed at compile time, and as the string that becomes
// the property's name and the key for its documentation.
#define OSTREL_BIND_FIELD(kind, name, init) bind_##kind<&NodeData::name>(cls, #name);
  OSTREL_NODE_FIELDS(OSTREL_BIND_FIELD)
#undef OSTREL_BIND_FIELD

  cls.def(
         "embedding_array",
         [](const NodeData& n) {
           // An empty embedding asks for 0 rows, so the row callback is never called and floats()
           // is not read. One of 3 components gives a single row of 12 bytes. The view owns its
           // copy, so it stays valid after the record changes or is gone.
           return float32_view(n.embedding.empty() ? 0 : 1, n.embedding.size(), false,
                               [&](std::size_t) { return n.embedding.floats(); });
         },
         nb::sig("def embedding_array(self) -> memoryview"),
         "Returns the embedding as a read-only float32 memoryview (numpy.asarray takes it as it "
         "is), the 32-bit floats that the index compares: a component a float32 cannot hold is "
         "rounded to the nearest; raises nothing.")
      .def(
          "__eq__", [](const NodeData& a, const NodeData& b) { return same_fields(a, b); },
          nb::is_operator(), nb::sig("def __eq__(self, other: object, /) -> bool"),
          "Returns whether every field is equal (NotImplemented for another type); raises "
          "nothing.")
      .def("__repr__", &repr)
      .def("__getstate__", &state_of, nb::sig("def __getstate__(self) -> dict[str, object]"),
           "Returns the fields by name, as pickle and copy carry them; raises nothing.")
      .def(
          "__setstate__",
          [](NodeData& self, const nb::dict& state) { new (&self) NodeData(from_state(state)); },
          "state"_a, nb::sig("def __setstate__(self, state: dict[str, object]) -> None"),
          "Sets every field from a state __getstate__ made; raises ValueError for a name that "
          "is no field, TypeError or OverflowError for a value its field refuses.");
  // Records are mutable values: equal ones may differ later, so none is hashable.
  cls.attr("__hash__") = nb::none();
}

}  // namespace ostrel::bindings
