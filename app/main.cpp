/*
 * Hands the command line to quorinMain, whose result becomes the exit status.
 */
#include "startup.h"

int main(int argc, char *argv[])
{
    return quorinMain(argc, argv);
}
