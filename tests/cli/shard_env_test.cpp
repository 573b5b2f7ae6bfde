// --shard auto: K and N from the variables Slurm array jobs and Kubernetes
// Indexed Jobs set.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli_options.h"

namespace {

using Vars = std::map<std::string, std::string>;

// Each row's map plays the environment, so the test neither reads nor sets real variables. For
// accepted Slurm rows the index is (id - min) / step: id 7 with min 1 and step 2 gives 3 of 4. Id
// 4 is refused because 3 is no multiple of 2, and id 9 because it gives 4, which is not below the
// count.
TEST(ShardFromEnvironment, SlurmArraysAndIndexedJobs) {
    struct Case {
        const char* name;
        Vars vars;
        bool ok;
        // Zero-based index and total; in refused rows they are placeholders and are not compared.
        std::uint64_t index, count;
    };
    const Case cases[] = {
        {"slurm 0-3",
         {{"SLURM_ARRAY_TASK_ID", "2"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_STEP", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         true,
         2,
         4},
        {"slurm 1-4",
         {{"SLURM_ARRAY_TASK_ID", "1"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_STEP", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         true,
         0,
         4},
        {"slurm 1-7:2, id 7",
         {{"SLURM_ARRAY_TASK_ID", "7"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_STEP", "2"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         true,
         3,
         4},
        {"slurm off the step",
         {{"SLURM_ARRAY_TASK_ID", "4"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_STEP", "2"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         false,
         0,
         0},
        {"slurm past the count",
         {{"SLURM_ARRAY_TASK_ID", "9"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_STEP", "2"},
          {"SLURM_ARRAY_TASK_COUNT", "4"}},
         false,
         0,
         0},
        {"slurm without count", {{"SLURM_ARRAY_TASK_ID", "1"}}, false, 0, 0},
        {"indexed job", {{"JOB_COMPLETION_INDEX", "5"}, {"DICTRA_SHARD_COUNT", "8"}}, true, 5, 8},
        {"indexed job without count", {{"JOB_COMPLETION_INDEX", "0"}}, false, 0, 0},
        {"indexed job index too high", {{"JOB_COMPLETION_INDEX", "8"}, {"DICTRA_SHARD_COUNT", "8"}}, false, 0, 0},
        {"nothing", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A variable the row leaves out reads as an empty string, so that is how
        // shard_from_environment is told that it is unset.
        auto get = [&](const char* name) {
            const auto it = c.vars.find(name);
            return it == c.vars.end() ? std::string() : it->second;
        };
        dictra_cli::Shard shard;
        std::string error;
        ASSERT_EQ(dictra_cli::shard_from_environment(get, shard, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(shard.index, c.index);
            EXPECT_EQ(shard.count, c.count);
        } else {
            // The refusal has to name the variables of the scheduler in use. A row without
            // JOB_COMPLETION_INDEX, the empty map included, expects the Slurm prefix.
            EXPECT_NE(error.find(c.vars.count("JOB_COMPLETION_INDEX") ? "JOB_COMPLETION_INDEX" : "SLURM_ARRAY_TASK_"),
                      std::string::npos)
                << error;
        }
    }
}

}  // namespace
