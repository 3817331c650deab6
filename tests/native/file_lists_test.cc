// FileLists against a map model: random additions, removals and takes over a
// few hundred files, with every entry findable after each round (removing an
// entry moves the last one into its place, which must stay findable).
#include "graph/file_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

using ostrel::FileLists;
using ostrel::SharedString;

TEST(FileLists, MatchesAMapModelThroughAdditionsRemovalsAndTakes) {
  std::mt19937 rng(7);
  FileLists lists;
  std::map<std::string, std::vector<std::uint32_t>> model;
  auto file_name = [&rng] { return "src/f" + std::to_string(rng() % 300) + ".py"; };
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 500; ++i) {
      SharedString file = file_name();
      const auto value = static_cast<std::uint32_t>(rng() % 1000);
      const SharedString given = file;
      lists.list_for(file).push_back(value);
      model[file.str()].push_back(value);
      ASSERT_EQ(file, given);
      // The caller's copy now shares the stored name.
      SharedString again = given.str();
      lists.list_for(again);
      ASSERT_TRUE(again.shares(file));
    }
    for (int i = 0; i < 200; ++i) {
      const std::string file = file_name();
      auto it = model.find(file);
      if (rng() % 4 == 0) {
        const FileLists::List taken = lists.take(file);
        ASSERT_EQ(taken, it == model.end() ? FileLists::List() : it->second);
        if (it != model.end()) model.erase(it);
      } else if (it != model.end()) {
        const std::uint32_t value = it->second[rng() % it->second.size()];
        lists.remove(file, value);
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), value), list.end());
        if (list.empty()) model.erase(it);
      }
    }
    ASSERT_EQ(lists.size(), model.size());
    for (const auto& [file, list] : model) {
      const FileLists::List* found = lists.find(file);
      ASSERT_NE(found, nullptr) << file;
      ASSERT_EQ(*found, list) << file;
    }
    std::size_t visited = 0;
    lists.for_each([&](const SharedString& file, const FileLists::List& list) {
      ++visited;
      ASSERT_EQ(model.at(file.str()), list);
    });
    ASSERT_EQ(visited, model.size());
    ASSERT_EQ(lists.find("src/absent.py"), nullptr);
  }
  lists.clear();
  EXPECT_EQ(lists.size(), 0u);
  EXPECT_EQ(lists.find("src/f1.py"), nullptr);
}
