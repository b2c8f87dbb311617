/* demo_adapt_steps: the demo lays out the game objects that the runtime's game-state
 * readers and run tracker follow, the second game's way: from the scene record a
 * chain to the save-data holder (flags, values, play record, stage list, bank), the
 * hero's chain from the names block, and the game's run record. The type words are
 * the runtime's content table's for the demo. The first star's counter rises during
 * the frames (demo_adapt_star), which the tracker reports as the stage's star won. */
#include "quillgen.h"
#include "report.h"

#include <string.h>

#define SCENE 0x72403F0000ull  /* input.c's scene record and names block */
#define NAMES 0x72403F0100ull
#define OBJ 0x72403F4000ull    /* the demo's objects, on its heap */
#define TYPE(n) (0x5A52000000000010ull + (n))

#define B (OBJ + 0x000)
#define Q (OBJ + 0x040)
#define D (OBJ + 0x080)
#define HOLDER (OBJ + 0x0C0)
#define FLAG_OWNER (OBJ + 0x100)
#define DESCRIPTOR (OBJ + 0x120)
#define FLAGS (OBJ + 0x140)
#define VALUES (OBJ + 0x180)
#define VALUE_ARRAY (OBJ + 0x1C0)
#define PLAY (OBJ + 0x240)
#define STAGES (OBJ + 0x280)
#define STAGE_ARRAY (OBJ + 0x2C0)
#define STAGE (OBJ + 0x300)
#define STAGE_NAME (OBJ + 0x340)
#define STARS (OBJ + 0x380)
#define SLOTS (OBJ + 0x400)
#define BANK (OBJ + 0x480)
#define BANK_COUNT (OBJ + 0x4C0)
#define L1 (OBJ + 0x500)
#define L2 (OBJ + 0x540)
#define L3 (OBJ + 0x600)
#define RUN1 (OBJ + 0x640)
#define RUN2 (OBJ + 0x680)
#define RUN3 (OBJ + 0x6C0)
#define RUN (OBJ + 0x700)
#define HERO (OBJ + 0x1000)

void demo_adapt_steps(GuestCpu *cpu) {
    memset((void *)(uintptr_t)OBJ, 0, 0x2000);
    qg_st64(SCENE + 0x18, B);
    qg_st64(B + 0x10, Q);
    qg_st64(Q + 0x18, D);
    qg_st64(D, HOLDER);
    qg_st64(HOLDER, FLAG_OWNER);
    qg_st64(HOLDER + 8, VALUES);
    qg_st64(HOLDER + 16, PLAY);
    qg_st64(HOLDER + 24, STAGES);
    qg_st64(FLAG_OWNER, TYPE(1));
    qg_st64(FLAG_OWNER + 8, DESCRIPTOR);
    qg_st64(DESCRIPTOR, FLAGS);
    qg_st32(DESCRIPTOR + 8, 64);
    qg_st64(VALUES, TYPE(2));
    qg_st64(VALUES + 8, VALUE_ARRAY);
    qg_st32(VALUES + 0x10, 32);
    qg_st64(PLAY, TYPE(3));
    qg_st64(STAGES, TYPE(4));
    qg_st64(STAGES + 8, STAGE_ARRAY);
    qg_st32(STAGES + 0x18, 1);
    qg_st64(STAGE_ARRAY, STAGE);
    memcpy((void *)(uintptr_t)STAGE_NAME, "W1S01Zorrel", 12);
    qg_st64(STAGE, STAGE_NAME);
    qg_st64(STAGE + 0x10, STARS);
    qg_st32(STAGE + 0x18, 3);
    qg_st64(Q + 0x10, SLOTS);
    qg_st64(SLOTS, BANK);
    qg_st64(BANK, TYPE(5));
    qg_st64(BANK + 0x20, BANK_COUNT);
    /* The hero, from the names block: 0x148, then 0x20, slot 0x15, then 0x20. */
    qg_st64(NAMES + 0x148, L1);
    qg_st64(L1 + 0x20, L2);
    qg_st64(L2 + 8 * 0x15, L3);
    qg_st64(L3 + 0x20, HERO);
    qg_st32(HERO + 0x890, 3); /* health */
    qg_st32(HERO + 0x2FC, 3); /* maximum health */
    /* The game's run record: four links from the record at 0x18. */
    qg_st64(B, RUN1);
    qg_st64(RUN1 + 0x20, RUN2);
    qg_st64(RUN2 + 0x30, RUN3);
    qg_st64(RUN3 + 0x20, RUN);
    qg_st32(RUN + 0x54, 12); /* glint bits */
    demo_report(cpu, "demo: save data, hero and run record laid out");
    /* A while in the stage before the frames. */
    X(0) = 200000000ull;
    rt_svc(cpu, 0x0B, 0x76400016e0);
}

/* demo_adapt_star: the first star's counter rises and it is won. Called between frames,
 * after the achievements have judged the file as it was loaded: the star is then new,
 * and earns its achievement. */
void demo_adapt_star(GuestCpu *cpu) {
    *(volatile uint16_t *)(uintptr_t)(STARS + 0x0A) = 1;
    *(volatile uint8_t *)(uintptr_t)(STARS + 8) = 1;
    demo_report(cpu, "demo: star 1 won");
}
