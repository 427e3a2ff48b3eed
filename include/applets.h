// The stand-alone applets: byte-range copy and in-place decryption of a package.
#ifndef APPLETS_H
#define APPLETS_H

int GETFILE_Main(int argc, char **argv);
int DEC_AesDecryptMain(int argc, char **argv);

#endif
