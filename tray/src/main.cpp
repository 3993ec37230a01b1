#include "app.hpp"

int main(int argc, char** argv) { return pellmora_tray::main(argc, argv); }
