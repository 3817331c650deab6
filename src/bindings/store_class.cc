// Store in Python: each call converts its arguments (checking what they stand
// for), hands the store the interpreter lock to release, and converts the
// result once the lock is back.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>

#include "convert.h"

namespace ostrel::bindings {

namespace {

using namespace nb::literals;

// Carries an optional byte filter over to the optional 32-bit form that neighbors and
// vector_search are given. An absent value stays absent, which means no filter. The byte is
// unsigned, so each value survives the widening: 200 stays 200 and does not turn negative.
std::optional<std::int32_t> narrow(std::optional<std::uint8_t> value) {
  if (!value) return std::nullopt;
  return *value;
}

// Runs a call that loads or writes the snapshot, then issues what it left
// beside the directory as RuntimeWarnings, once the call has returned (a
// warnings filter that makes them errors raises them then).
template <typename Call>
void warning_of_left_behind(SharedStore& s, Call call) {
  // Declared outside the block so that the messages outlive gil and can be issued after it is
  // gone.
  std::vector<std::string> left;
  {
    // The block ends gil before the loop below. Issuing a warning can run Python code, such as a
    // replaced warnings.showwarning, and that code may use the store itself, so this call must be
    // finished with it by then.
    Interpreter gil;
    // If call throws, the line after it and the loop are skipped: the exception goes straight to
    // the caller, and nothing is issued here for the failed call.
    call(gil);
    left = s.take_left_behind(gil);
  }
  // PyErr_WarnEx returns nonzero when a filter has turned the warning into an exception, and
  // python_error carries that pending exception out through nanobind. The loop stops there: if the
  // first of three messages becomes an error, the other two are not issued. Stack level 1
  // attributes the warning to the Python line that made the call.
  for (const std::string& message : left)
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw nb::python_error();
}

// What every call that loads or writes adds to its documentation.
#define OSTREL_LEFT_BEHIND                                                             \
  " Whatever it leaves beside the directory (a replaced snapshot it cannot remove, a " \
  "directory named like its backups that does not hold its own files) it names in a "  \
  "RuntimeWarning; the next writer removes what is the store's."

}  // namespace

// Adds the class to m as one chain of def calls. The order inside a body matters: numbers with a
// limited range are checked first, then an Interpreter is made and passed to the store, and
// nanobind converts the returned value after the body's locals are gone. Bodies that load or write
// the snapshot go through warning_of_left_behind, which makes the Interpreter for them; a new
// binding of that kind has to do the same, or what it leaves behind goes unreported by that call.
void register_store(nb::module_& m) {
  nb::class_<SharedStore>(
      m, "Store",
      "A graph store: typed nodes and edges in memory with an HNSW index of their embeddings "
      "(cosine similarity), persisted as a snapshot directory at path. Edits change memory; "
      "commit (or close, outside a transaction) writes a complete new snapshot and initialize "
      "or rollback reload the last one; several processes may share the directory. `with "
      "Store(path, dim, model) as store:` initializes on entry and closes on exit. Threads may "
      "share a store: reads run side by side, also while a commit writes its snapshot.")
      .def(nb::init<std::string, std::uint64_t, std::string, bool>(), "path"_a, "embedding_dim"_a,
           "embedding_model"_a, nb::kw_only(), "journal"_a = false,
           "Makes an empty store for the snapshot directory at path, touching no file; raises "
           "LimitError if embedding_dim is more than a vector file holds. With journal=True, "
           "commit appends the transaction's changes to the journal beside the directory "
           "(<path>.journal) instead of writing the whole snapshot, which a checkpoint writes.")
      .def(
          "initialize",
          [](SharedStore& s) {
            // The inner lambda captures s by reference, which holds because warning_of_left_behind
            // runs it before returning and does not keep it.
            warning_of_left_behind(s, [&](Interpreter& gil) { s.initialize(gil); });
          },
          "Discards the in-memory state and loads the snapshot at path, if there is one; raises "
          "CorruptionError if it is damaged, StoreIOError if it cannot be read." OSTREL_LEFT_BEHIND)
      .def(
          "close",
          [](SharedStore& s) {
            // Since close may write a snapshot, it takes the reporting path. A warning turned into
            // an error is raised only after s.close has returned, so such an exception does not
            // mean that the close failed.
            warning_of_left_behind(s, [&](Interpreter& gil) { s.close(gil); });
          },
          "Writes a snapshot if there are unsaved changes outside a transaction (an open one is "
          "discarded); raises StoreIOError if the write fails, and then the snapshot on disk is "
          "the one before (once the new one is in place, it does not raise), ConflictError if "
          "another writer changed the directory since this store loaded it." OSTREL_LEFT_BEHIND)
      .def(
          "begin_transaction",
          [](SharedStore& s) {
            // Opening a transaction neither loads nor writes the snapshot, so a plain Interpreter
            // is enough and there are no messages to collect.
            Interpreter gil;
            s.begin_transaction(gil);
          },
          "Opens a transaction; raises UsageError if one is already open.")
      .def(
          "commit",
          [](SharedStore& s) {
            // An exception out of s.commit reaches Python as the failure of the commit. A
            // RuntimeWarning raised as an error comes later, when the commit has already
            // succeeded, so a caller must not take it as a reason to commit again.
            warning_of_left_behind(s, [&](Interpreter& gil) { s.commit(gil); });
          },
          "Writes the whole store as a new snapshot and ends the transaction; raises "
          "UsageError if none is open, StoreIOError if the write fails, and then the snapshot on "
          "disk is the one before and the transaction stays open (once the new one is in place, "
          "it does not raise), ConflictError if another writer changed the directory since this "
          "store loaded it." OSTREL_LEFT_BEHIND)
      .def(
          "rollback",
          [](SharedStore& s) {
            // Rollback reloads the snapshot, so it reports like initialize and not like
            // begin_transaction.
            warning_of_left_behind(s, [&](Interpreter& gil) { s.rollback(gil); });
          },
          "Discards the in-memory state, reloads the last snapshot and ends the transaction; "
          "raises UsageError if none is open, CorruptionError or StoreIOError as initialize does."
          OSTREL_LEFT_BEHIND)
      .def(
          "refresh",
          [](SharedStore& s) {
            // The wrapper returns nothing, so the outcome comes out through this variable. Its
            // starting value is never what Python sees: either refresh assigns it, or an exception
            // leaves the function before the switch.
            Store::Refreshed how = Store::Refreshed::unchanged;
            warning_of_left_behind(s, [&](Interpreter& gil) { how = s.refresh(gil); });
            // There is no default case, so a compiler that checks switches over enums can point
            // out an enumerator added later. Each return gives a string literal, which lets the
            // lambda's return type be deduced as const char* for nanobind to turn into a str.
            switch (how) {
              case Store::Refreshed::unchanged:
                return "unchanged";
              case Store::Refreshed::replayed:
                return "replayed";
              // Leaves the switch for the return after it, so that the function ends in a return
              // on every path, as the compiler wants even when all enumerators are handled.
              case Store::Refreshed::reloaded:
                break;
            }
            return "reloaded";
          },
          "Brings the store up to the commits other processes made since it loaded: 'replayed' "
          "when it replayed the journal's new commits, 'reloaded' when the snapshot had been "
          "replaced (a checkpoint) and was loaded whole, 'unchanged' when nothing was new; "
          "raises UsageError while a transaction is open or changes are unsaved, and as "
          "initialize does when what is on disk cannot be read." OSTREL_LEFT_BEHIND)
      .def(
          "checkpoint",
          [](SharedStore& s) {
            // A checkpoint writes the whole snapshot, and so may leave a replaced one behind to be
            // named, just as a commit may.
            warning_of_left_behind(s, [&](Interpreter& gil) { s.checkpoint(gil); });
          },
          "Writes the complete snapshot, folding the journal in, and starts an empty journal "
          "(readers go on meanwhile); raises UsageError for a store without the journal or "
          "with unsaved changes, and as commit does when the write fails." OSTREL_LEFT_BEHIND)
      .def(
          "journal_info",
          [](SharedStore& s) {
            Interpreter gil;
            // One call fetches all the journal figures into a local copy, so the dict below is
            // filled from a single reading and not from a separate call for each key.
            const Store::JournalInfo info = s.journal_info(gil);
            // Building a dict needs the interpreter lock, so it is done here, after the store's
            // call has returned, and not inside the store. The keys must stay in step with the
            // docstring below, and the value types with the signature, which promises int or bool.
            nb::dict d;
            // This flag is asked of the store itself; the other entries come from info.
            d["journalled"] = s.journalled();
            d["linked"] = info.linked;
            d["base"] = info.base;
            d["last"] = info.last;
            d["bytes"] = info.bytes;
            d["checkpoints"] = info.checkpoints;
            d["cost"] = info.cost;
            d["bound"] = info.bound;
            return d;
          },
          nb::sig("def journal_info(self) -> dict[str, int | bool]"),
          "The journal as this store knows it: journalled (constructed with journal=True), "
          "linked (a journal continues the loaded snapshot), base (the last commit the "
          "snapshot holds), last (the last commit the store holds), bytes (the journal's "
          "size), checkpoints (written by this store), cost and bound (the replay cost of the "
          "journal and the cost past which a commit checkpoints); raises nothing.")
      .def(
          "upsert_node",
          [](SharedStore& s, const NodeData& node) {
            // node refers to the record inside the caller's Python object, which the call's
            // arguments keep alive until the body returns. The store has to keep its own copy, as
            // the docstring promises, since Python code may change the object afterwards.
            Interpreter gil;
            s.upsert_node(gil, node);
          },
          "node"_a,
          "Stores a copy of node, replacing the node with the same id; raises UsageError if "
          "its embedding has the wrong length, a non-finite component or components whose "
          "squares sum past the largest 32-bit float.")
      .def("upsert_nodes", &upsert_nodes, "nodes"_a,
           "Stores copies of the records in order, as upsert_node one after another would (a "
           "later record of an id wins), entering their vectors on all the CPUs the process may "
           "use with the interpreter lock released; raises UsageError, storing nothing, if any "
           "record is one upsert_node would refuse, TypeError if one is not a NodeData, and "
           "MemoryError if memory runs out (part-way, the records before the one that failed "
           "stay stored, with their vectors).")
      .def(
          "upsert_edge",
          [](SharedStore& s, const std::string& source_id, const std::string& target_id,
             std::int64_t edge_type, const std::string& source_file, const std::string& git_sha,
             std::int64_t indexed_at) {
            // The parameter is a 64-bit integer so that an out-of-range number gets as far as this
            // check: 300 raises OverflowError here, whereas a byte parameter would make nanobind
            // refuse the call with a TypeError. The check comes before the store is touched, so a
            // refused edge changes nothing.
            const std::int32_t type = byte_value(edge_type, "edge_type");
            Interpreter gil;
            s.upsert_edge(gil, source_id, target_id, type, source_file, git_sha, indexed_at);
          },
          "source_id"_a, "target_id"_a, "edge_type"_a, "source_file"_a, "git_sha"_a, "indexed_at"_a,
          "Stores the edge (source_id, target_id, edge_type) with its provenance, replacing the "
          "one with the same key; raises UsageError if either node does not exist, OverflowError "
          "if edge_type is not in 0..255.")
      .def(
          "delete_node",
          [](SharedStore& s, const std::string& node_id) {
            Interpreter gil;
            s.delete_node(gil, node_id);
          },
          "node_id"_a,
          "Removes the node with its edges and vector; an unknown id is ignored; raises "
          "nothing.")
      .def(
          "delete_nodes_for_file",
          [](SharedStore& s, const std::string& source_file) {
            Interpreter gil;
            s.delete_nodes_for_file(gil, source_file);
          },
          "source_file"_a,
          "Removes every node from source_file with its edges and vectors, and every edge "
          "recorded from it; an unknown file is ignored; raises nothing.")
      .def(
          "get_node",
          [](SharedStore& s, const std::string& node_id) {
            // The returned value is complete before gil is destroyed, and nanobind makes the
            // Python object from it only after that.
            Interpreter gil;
            return s.get_node(gil, node_id);
          },
          "node_id"_a, "Returns a copy of the node with this id, or None; raises nothing.")
      .def(
          "get_embeddings",
          [](SharedStore& s, const std::vector<std::string>& node_ids) {
            // A position in node_ids, filled in by embeddings: below the size it marks the id that
            // has no embedding, so on success it must not be below the size. With ids a, b, c and
            // b unknown it is 1, and the KeyError names b. With no ids, 0 is not below 0, so the
            // call goes on to an empty view.
            std::size_t missing = 0;
            // Each Embedding shares the immutable, reference-counted storage of the node's vector,
            // so copying it moves no floats. The rows stay valid even if another thread replaces
            // or deletes the node once the store's call is over.
            std::vector<Embedding> rows;
            {
              // Scoped so that gil is gone before the KeyError is raised or the memoryview is
              // made, both of which are plain Python work on local data.
              Interpreter gil;
              rows = s.embeddings(gil, node_ids, missing);
            }
            if (missing < node_ids.size())
              throw nb::key_error(
                  ("no node with an embedding: '" + node_ids[missing] + "'").c_str());
            // The callback gives the address of row i's floats, of which embedding_dim() must be
            // readable. It refers to the local rows, so it can be used only until this body
            // returns. Two ids at dimension 384 give shape (2, 384), which is 768 floats or 3072
            // bytes.
            return float32_view(rows.size(), s.embedding_dim(), true,
                                [&](std::size_t i) { return rows[i].floats(); });
          },
          "node_ids"_a,
          nb::sig("def get_embeddings(self, node_ids: collections.abc.Sequence[str]) -> "
                  "memoryview"),
          "Returns the embeddings of these nodes, in order, as a read-only float32 memoryview of "
          "shape (len(node_ids), embedding_dim()) (numpy.asarray takes it as it is; no ids give "
          "an empty view), with no Python float made; raises KeyError naming the first id that "
          "has no node or no embedding.")
      .def(
          "neighbors",
          [](SharedStore& s, const std::string& node_id, std::int64_t direction,
             std::optional<std::int64_t> edge_type) {
            // Checked before the edge type, so a call with both arguments wrong raises ValueError
            // and not OverflowError.
            const std::uint8_t way = direction_value(direction);
            // None passes through as an absent filter and so selects all types, while 0 is a real
            // type and filters by it.
            const auto type = byte_filter(edge_type, "edge_type");
            Interpreter gil;
            return s.neighbors(gil, node_id, way, narrow(type));
          },
          "node_id"_a, "direction"_a, "edge_type"_a = nb::none(),
          "Returns copies of the nodes linked to node_id in direction (DIRECTION_*), optionally "
          "by one edge type only; an unknown id gives []; raises ValueError if direction is not a "
          "DIRECTION_* constant, OverflowError if edge_type is not in 0..255.")
      .def(
          "vector_search",
          [](SharedStore& s, const Embedding& embedding, std::uint64_t k,
             std::optional<std::int64_t> node_type) {
            const auto type = byte_filter(node_type, "node_type");
            // Copies the floats, which for an embedding holding wider doubles are the values
            // rounded to nearest, so the search runs in the precision of the index. An empty
            // embedding gives a null pointer and size 0, hence an empty range and an empty query,
            // whose length the store then judges.
            const std::vector<float> query(embedding.floats(),
                                           embedding.floats() + embedding.size());
            Interpreter gil;
            // k is unsigned in the signature, so nanobind refuses a negative count before this
            // body runs.
            return s.vector_search(gil, query, k, narrow(type));
          },
          "embedding"_a, "k"_a, "node_type"_a = nb::none(),
          "Returns up to k (id, cosine similarity) pairs of active nodes nearest to embedding, "
          "best first, optionally of one node type; raises UsageError if the length of "
          "embedding is not embedding_dim(), a component is not a finite 32-bit float or the "
          "squares sum past the largest one, OverflowError if node_type is not in 0..255.")
      .def("vector_search", &search_rows, "embedding"_a, "k"_a, "node_type"_a = nb::none(),
           "Returns, for each of several queries (a 2-D float32 or float64 array, or a sequence "
           "of what the form above takes), what vector_search of that query alone returns, the "
           "queries answered on all the CPUs the process may use at once with the interpreter "
           "lock released; raises UsageError if one of them is not embedding_dim() long, has a "
           "component that is not a finite 32-bit float or squares that sum past the largest "
           "one, OverflowError if node_type is not in 0..255.")
      .def(
          "node_count",
          [](SharedStore& s, std::optional<std::int64_t> node_type) {
            // The filter goes to node_count as the optional byte it is; only neighbors and
            // vector_search need it widened by narrow.
            const auto type = byte_filter(node_type, "node_type");
            Interpreter gil;
            return s.node_count(gil, type);
          },
          "node_type"_a = nb::none(),
          "Returns the number of nodes, or of nodes of one type; raises OverflowError if "
          "node_type is not in 0..255.")
      .def(
          "list_node_ids",
          [](SharedStore& s, std::optional<std::int64_t> node_type,
             std::optional<std::string> source_file) {
            // The two filters are independent, and either may be absent. Only the type needs a
            // range check; the file name goes through as given.
            const auto type = byte_filter(node_type, "node_type");
            Interpreter gil;
            return s.node_ids(gil, type, source_file);
          },
          "node_type"_a = nb::none(), "source_file"_a = nb::none(),
          "Returns the ids of all nodes, or of those of one type, or from one source file (and "
          "of one type), in the order they were first stored; raises OverflowError if node_type "
          "is not in 0..255.")
      .def(
          "edge_count",
          [](SharedStore& s, std::optional<std::int64_t> edge_type) {
            const auto type = byte_filter(edge_type, "edge_type");
            Interpreter gil;
            return s.edge_count(gil, type);
          },
          "edge_type"_a = nb::none(),
          "Returns the number of edges, or of edges of one type; raises OverflowError if "
          "edge_type is not in 0..255.")
      .def(
          "list_edges",
          [](SharedStore& s, const std::string& node_id, std::int64_t direction,
             std::optional<std::int64_t> edge_type) {
            // The same checks in the same order as in neighbors, so both calls refuse the same
            // arguments with the same exceptions.
            const std::uint8_t way = direction_value(direction);
            const auto type = byte_filter(edge_type, "edge_type");
            Interpreter gil;
            return s.edges(gil, node_id, way, type);
          },
          "node_id"_a, "direction"_a, "edge_type"_a = nb::none(),
          "Returns the edges of node_id in direction (DIRECTION_*), optionally of one type, as "
          "(source_id, target_id, edge_type, source_file, git_sha, indexed_at) tuples in the "
          "order neighbors lists their other ends; an unknown id gives []; raises ValueError if "
          "direction is not a DIRECTION_* constant, OverflowError if edge_type is not in 0..255.")
      .def(
          "record_indexed_file",
          [](SharedStore& s, const std::string& file_path, const std::string& git_sha,
             std::int64_t indexed_at) {
            // indexed_at goes through unchecked as a signed 64-bit number; a Python int too large
            // for that is refused by nanobind before the body runs.
            Interpreter gil;
            s.record_indexed_file(gil, file_path, git_sha, indexed_at);
          },
          "file_path"_a, "git_sha"_a, "indexed_at"_a,
          "Records the git SHA and time at which file_path was indexed, replacing its earlier "
          "row; raises nothing.")
      .def(
          "indexed_file_sha",
          [](SharedStore& s, const std::string& file_path) {
            Interpreter gil;
            return s.indexed_file_sha(gil, file_path);
          },
          "file_path"_a, "Returns the git SHA recorded for file_path, or None; raises nothing.")
      .def(
          "list_indexed_files",
          [](SharedStore& s) {
            Interpreter gil;
            return s.list_indexed_files(gil);
          },
          "Returns every recorded (file_path, git_sha, indexed_at) row in recording order; "
          "raises nothing.")
      // Both are set at construction and never written after: no lock needed.
      .def(
          "embedding_dim", [](const SharedStore& s) { return s.embedding_dim(); },
          "Returns the embedding dimension given at construction; raises nothing.")
      .def(
          "embedding_model", [](const SharedStore& s) { return s.embedding_model(); },
          "Returns the embedding model name given at construction; raises nothing.")
      .def(
          "__enter__",
          [](SharedStore& s) -> SharedStore& {
            // If this raises, Python does not run the with block and does not call __exit__, so
            // the store is not closed on that path.
            warning_of_left_behind(s, [&](Interpreter& gil) { s.initialize(gil); });
            // The reference policy below makes nanobind hand back the Python object that already
            // wraps s. For an lvalue reference the default policy is to copy, which would give the
            // with block a different store from the one __exit__ closes.
            return s;
          },
          nb::rv_policy::reference,
          "Initializes the store (see initialize) and returns it, for `with Store(...) as s:`; "
          "raises CorruptionError or StoreIOError as initialize does.")
      .def(
          "__exit__",
          [](SharedStore& s, nb::handle exc_type, nb::handle, nb::handle) {
            // Python passes None for all three arguments when the block ended normally. The answer
            // is reduced to a bool here, so that the lambda given to the store handles no Python
            // object.
            const bool failed = !exc_type.is_none();
            // The flag lets leave choose between closing and first rolling back. An exception from
            // leave goes to Python in place of a normal return, and then no left-behind messages
            // are issued.
            warning_of_left_behind(s, [&](Interpreter& gil) { s.leave(gil, failed); });
          },
          nb::sig("def __exit__(self, exc_type: type[BaseException] | None, exc_value: "
                  "BaseException | None, traceback: types.TracebackType | None) -> None"),
          "exc_type"_a.none(), "exc_value"_a.none(), "traceback"_a.none(),
          "Closes the store (see close); when the block raised, a transaction left open is "
          "rolled back first, not written. Returns None, so the exception goes on; raises "
          "StoreError (the subclass rollback or close raises) if the rollback or the write "
          "fails.");
}

}  // namespace ostrel::bindings
