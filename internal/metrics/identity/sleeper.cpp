// The one program of the image the podman test builds: it waits, so that
// its container and cgroup stay until the test removes them.
#include <unistd.h>

int main() {
  for (;;) ::pause();
}
