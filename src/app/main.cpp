/*
 * Process entry: hands the arguments to app::Run.
 */
#include "app/application.hpp"

int main(int argc, char** argv) {
  return norvane::app::Run(argc, argv);
}
