/*
 * Process entry point; passes the arguments unchanged to varkoll::app::Main.
 */
#include "app/app.h"

int main(int argc, char** argv) { return varkoll::app::Main(argc, argv); }
