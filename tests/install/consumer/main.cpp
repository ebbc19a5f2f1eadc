// Uses the installed vq library: default extensions, existence checks and
// the module message stream. Prints one line per name given.
#include <string>

#include <vq/file.h>
#include <vq/interfc.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    vq::CheckFileName(name, "ppm");
    vq::PrintMessage("%s %s\n", name.c_str(),
                     vq::ExistFile(name) ? "exists" : "missing");
  }
  return 0;
}
