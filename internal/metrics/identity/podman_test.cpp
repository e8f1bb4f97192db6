// A live container: podman runs an image this test builds from one static
// program (nothing is fetched), and the cache must name the container's
// cgroup as podman inspect does. Everything made is removed, also on failure.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/metrics/identity/identity.h"

namespace identity {
namespace {

namespace fs = std::filesystem;

struct Output {
  int status;
  std::string text;
};

Output Shell(const std::string& command) {
  Output out{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.text.append(buffer, n);
  out.status = ::pclose(pipe);
  while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  return out;
}

bool IsMountPoint(const fs::path& path) {
  struct stat self, parent;
  return ::stat(path.c_str(), &self) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

// The cgroup of pid, as the exporter's paths name it: the memory
// controller's on v1 and hybrid hosts, the unified one's otherwise.
std::string CgroupOf(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/cgroup");
  std::string line, unified;
  while (std::getline(file, line)) {
    if (line.starts_with("0::")) unified = line.substr(3);
    std::size_t colon = line.find(':');
    std::size_t second = line.find(':', colon + 1);
    if (colon != std::string::npos && second != std::string::npos &&
        line.substr(colon + 1, second - colon - 1) == "memory") {
      return line.substr(second + 1);
    }
  }
  return unified;
}

class Podman : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "identity-podman.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::copy_file(CELLWARDEN_SLEEPER, dir_ / "sleeper");
    Output tar = Shell("tar -C " + dir_.string() + " -cf " + (dir_ / "image.tar").string() + " sleeper");
    ASSERT_EQ(tar.status, 0) << tar.text;
    Output imported = Shell("podman import --change 'CMD [\"/sleeper\"]' " + (dir_ / "image.tar").string() + " " + image_);
    ASSERT_EQ(imported.status, 0) << imported.text;
    std::string run = "podman run -d --name " + name_ +
                      " --network none --ulimit nofile=1024:1024 --ulimit nproc=4096:4096 " + image_;
    // crun refuses a hybrid host whose unified hierarchy has controllers;
    // in a mount namespace without that hierarchy it sees v1 alone.
    if (IsMountPoint("/sys/fs/cgroup/unified")) {
      run = "unshare --mount --propagation private /bin/sh -c 'umount /sys/fs/cgroup/unified && exec \"$@\"' sh " + run;
    }
    Output started = Shell(run);
    ASSERT_EQ(started.status, 0) << started.text;
  }
  void TearDown() override {
    Shell("podman rm -f " + name_);
    Shell("podman rmi -f " + image_);
    fs::remove_all(dir_);
  }

  std::string Inspect(const std::string& format) {
    Output out = Shell("podman inspect -f '" + format + "' " + name_);
    EXPECT_EQ(out.status, 0) << out.text;
    return out.text;
  }

  const std::string name_ = "identity-test-" + std::to_string(::getpid());
  const std::string image_ = "localhost/identity-test-" + std::to_string(::getpid()) + ":1";
  fs::path dir_;
};

TEST_F(Podman, NamesTheContainerAsPodmanInspectDoes) {
  const std::string cgroup = CgroupOf(Inspect("{{.State.Pid}}"));
  ASSERT_FALSE(cgroup.empty());
  Cache cache{StatePaths{}};
  Cache::Lookup lookup = cache.Find(cgroup, Cache::Clock::now());
  ASSERT_FALSE(lookup.err) << lookup.err.message();
  const Labels& labels = *lookup.labels;
  std::cout << "cgroup=\"" << cgroup << "\" unit=\"" << labels.unit << "\" container_id=\"" << labels.container_id
            << "\" container=\"" << labels.container << "\" image=\"" << labels.image << "\"\n";
  EXPECT_EQ(labels.container_id, Inspect("{{.Id}}"));
  EXPECT_EQ(labels.container, Inspect("{{.Name}}"));
  EXPECT_EQ(labels.image, Inspect("{{.ImageName}}"));
  EXPECT_EQ(labels.image, image_);
  EXPECT_EQ(labels.namespace_name + labels.pod + labels.pod_uid, "");
}

}  // namespace
}  // namespace identity
