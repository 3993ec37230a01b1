#include <pellmora_settings/app.hpp>

int main(int argc, char** argv) { return pellmora_settings::main(argc, argv); }
