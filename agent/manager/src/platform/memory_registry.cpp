/*
 * Keeps a registry in memory as one tree of nodes per hive, with failures that can be planted on
 * chosen keys and values. The writing methods go through make_key, which creates whatever part of
 * the path is missing, while open_key walks the same path without creating anything. Both split
 * and fold paths alike, so names match regardless of ASCII case. An opened key shares its node
 * with the tree, so it sees values set later.
 */
#include "manager/src/platform/memory_registry.hpp"

#include <vector>

namespace manager::platform {

// Changes ASCII letters only, leaving the bytes of other UTF-8 characters as they are. Stored keys
// and lookups both rely on this exact result.
std::string fold_ascii_case(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

std::string fold(std::string_view name) { return fold_ascii_case(name); }

// Pieces between backslashes; "" gives none.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  if (path.empty()) return pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('\\', start);
    pieces.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

}  // namespace

struct MemoryRegistry::Node {
  // The spelling used when the key was first created; later calls with another case reuse the node
  // and leave this unchanged.
  std::string name;
  // Folded name -> subkey; a map keeps the enumeration in name order.
  std::map<std::string, std::shared_ptr<Node>> subkeys;
  // Folded name -> the value as set.
  std::map<std::string, RegistryValue> values;
  // Planted failures. open_error concerns opening this very key: walking through it to a subkey
  // still works.
  std::optional<OsError> open_error;
  std::optional<OsError> enumeration_error;
  std::map<std::string, OsError> value_errors;
};

namespace {

class MemoryKey final : public RegistryKey {
 public:
  explicit MemoryKey(std::shared_ptr<const MemoryRegistry::Node> node) : node_(std::move(node)) {}

  base::Result<RegistryValue, OsError> query_value(std::string_view name) const override {
    const std::string folded = fold(name);
    // Checked before the values, so a planted error hides a value that is set and also works for
    // one that is not.
    if (auto failed = node_->value_errors.find(folded); failed != node_->value_errors.end()) {
      return base::unexpected(failed->second);
    }
    auto found = node_->values.find(folded);
    if (found == node_->values.end()) return base::unexpected(OsError::of(OsError::kFileNotFound));
    return found->second;
  }

  base::Result<std::vector<std::string>, OsError> subkey_names() const override {
    if (node_->enumeration_error) return base::unexpected(*node_->enumeration_error);
    std::vector<std::string> names;
    names.reserve(node_->subkeys.size());
    // Returns the original spelling in the order of the folded names: "b" and "A" come out as "A",
    // "b".
    for (const auto& [folded, child] : node_->subkeys) names.push_back(child->name);
    return names;
  }

 private:
  std::shared_ptr<const MemoryRegistry::Node> node_;
};

}  // namespace

MemoryRegistry::MemoryRegistry() = default;
MemoryRegistry::MemoryRegistry(MemoryRegistry&&) noexcept = default;
MemoryRegistry& MemoryRegistry::operator=(MemoryRegistry&&) noexcept = default;
// Keys already opened hold their own share of their node, so they stay usable after the registry
// is gone.
MemoryRegistry::~MemoryRegistry() = default;

// The returned reference stays good while further keys are added, because nodes live on the heap
// and the tree is only extended here.
MemoryRegistry::Node& MemoryRegistry::make_key(RegistryHive hive, std::string_view path) {
  std::shared_ptr<Node>& root = roots_[hive];
  if (!root) {
    root = std::make_shared<Node>();
    root->name = std::string(hive_name(hive));
  }
  Node* node = root.get();
  for (const std::string_view piece : split_path(path)) {
    // operator[] inserts an empty pointer for an unknown name, which the check below turns into a
    // new node.
    std::shared_ptr<Node>& child = node->subkeys[fold(piece)];
    if (!child) {
      child = std::make_shared<Node>();
      child->name = std::string(piece);
    }
    node = child.get();
  }
  return *node;
}

void MemoryRegistry::add_key(RegistryHive hive, std::string_view path) { make_key(hive, path); }

void MemoryRegistry::set_value(RegistryHive hive, std::string_view path, std::string_view name,
                               RegistryValue value) {
  make_key(hive, path).values[fold(name)] = std::move(value);
}

// Creates the key if needed, so it also shows up among its parent's subkeys although opening it
// fails.
void MemoryRegistry::fail_open(RegistryHive hive, std::string_view path, OsError error) {
  make_key(hive, path).open_error = std::move(error);
}

void MemoryRegistry::fail_enumeration(RegistryHive hive, std::string_view path, OsError error) {
  make_key(hive, path).enumeration_error = std::move(error);
}

void MemoryRegistry::fail_value(RegistryHive hive, std::string_view path, std::string_view name, OsError error) {
  make_key(hive, path).value_errors[fold(name)] = std::move(error);
}

base::Result<std::unique_ptr<RegistryKey>, OsError> MemoryRegistry::open_key(RegistryHive hive,
                                                                            std::string_view path) const {
  auto root = roots_.find(hive);
  if (root == roots_.end()) {
    // A hive always exists, if empty.
    if (path.empty()) return std::make_unique<MemoryKey>(std::make_shared<const Node>());
    return base::unexpected(OsError::of(OsError::kFileNotFound));
  }
  std::shared_ptr<const Node> node = root->second;
  for (const std::string_view piece : split_path(path)) {
    auto child = node->subkeys.find(fold(piece));
    if (child == node->subkeys.end()) return base::unexpected(OsError::of(OsError::kFileNotFound));
    node = child->second;
  }
  // Only the last node is asked; errors planted on its parents do not matter.
  if (node->open_error) return base::unexpected(*node->open_error);
  return std::make_unique<MemoryKey>(std::move(node));
}

}  // namespace manager::platform
