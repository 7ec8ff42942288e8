/*
 * A plain C11 caller of the C interface: opens each file named on the
 * command line, prints its frame count, loops, attributes size and one
 * frame's picture record with a checksum of its rows, then releases
 * everything. Usage: read_frame FILE FRAME [FILE FRAME]...
 * Exit status 0 when every file was read, 1 otherwise.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "KivFile.h"

/* FNV-1a over the used bytes of every row (the padding is not part of the
 * frame). */
static uint32_t rowsChecksum(const KivPictureRecord* picture, size_t usedBytes)
{
    uint32_t hash = 2166136261u;
    for (KIVUINT y = 0; y < picture->height; ++y) {
        const unsigned char* row = (const unsigned char*)picture->pixels + (size_t)y * picture->widthBytes;
        for (size_t i = 0; i < usedBytes; ++i) {
            hash ^= row[i];
            hash *= 16777619u;
        }
    }
    return hash;
}

static int readFile(const char* path, KIVUINT frame)
{
    KivFileHandle file = Kiv_FileOpenForReadUtf8(path);
    if (!file) {
        fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    printf("frames %u\n", (unsigned)Kiv_FileGetSeqCount(file));
    const size_t loops = Kiv_FileGetCoordSize(file);
    for (size_t i = 0; i < loops; ++i) {
        char type[32] = {0};
        const KIVUINT count = Kiv_FileGetCoordInfo(file, (KIVUINT)i, type, sizeof type - 1);
        printf("loop %s %u\n", type, (unsigned)count);
    }
    char* attributes = Kiv_FileGetAttributes(file);
    printf("attributes %s\n", attributes && attributes[0] == '{' ? "object" : "none");
    Kiv_FileFreeString(attributes);

    KivPictureRecord picture;
    memset(&picture, 0, sizeof picture);
    const int result = Kiv_FileGetImageData(file, frame, &picture);
    /* The record outlives the file. */
    Kiv_FileClose(file);
    if (result != KIV_OK) {
        fprintf(stderr, "frame %u of %s: %d\n", (unsigned)frame, path, result);
        Kiv_DestroyPicture(&picture);
        return 1;
    }
    const size_t used = (size_t)picture.width * picture.components * ((picture.bitsPerComponent + 7) / 8);
    printf("picture %u x %u, %u bits, %u components, %zu bytes per row, %zu bytes, checksum %08x\n",
           (unsigned)picture.width, (unsigned)picture.height, (unsigned)picture.bitsPerComponent,
           (unsigned)picture.components, picture.widthBytes, picture.size, (unsigned)rowsChecksum(&picture, used));
    Kiv_DestroyPicture(&picture);
    return picture.pixels == NULL ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0) {
        fprintf(stderr, "usage: read_frame FILE FRAME [FILE FRAME]...\n");
        return 2;
    }
    int failed = 0;
    for (int i = 1; i + 1 < argc; i += 2)
        failed |= readFile(argv[i], (KIVUINT)strtoul(argv[i + 1], NULL, 10));
    /* The wide-character entry point, with a name no device accepts. */
    if (Kiv_FileOpenForRead(L"not-an-image.txt") != NULL)
        failed = 1;
    return failed;
}
