/* The demo's graphics start, as the game does it: vkGetInstanceProcAddr from its
 * import slot, every other Vulkan call through the address that lookup gives, the
 * display and layer from nn::vi, the console surface and its queries, and the
 * display's vertical-sync event waited on 60 times. Also the SDK function that the
 * event replacement calls back, AttachReadableHandleToSystemEvent. */
#include "quillgen.h"

#include "demo.h"

#include <string.h>
/* Must come before the include: vulkan.h declares VkViSurfaceCreateInfoNN, used in surface_steps,
   only when this is defined. */
#define VK_USE_PLATFORM_VI_NN 1 /* the console surface's create info */
#include <vulkan/vulkan.h>

#define IMPORTS 0x7640008800ull /* demo_gfx_imports, in mkdemo.py's order */
#define GIPA (IMPORTS + 0x00)
#define OPEN_DISPLAY (IMPORTS + 0x08)
#define CREATE_LAYER (IMPORTS + 0x10)
#define SET_LAYER_CROP (IMPORTS + 0x18)
#define GET_NATIVE_WINDOW (IMPORTS + 0x20)
#define GET_VSYNC_EVENT (IMPORTS + 0x28)

/* The demo's graphics memory, on its heap (made by the kernel steps). */
#define G 0x7240300000ull
/* These slots are shared by both step functions and overwritten freely, so a result has to be
   copied to a local before the next call that writes the same slot. */
#define NAME (G + 0x000)       /* a looked-up name */
#define OUT (G + 0x100)        /* 8-byte results */
#define COUNT (G + 0x180)
#define INFO (G + 0x200)       /* create-info records */
#define ARRAY (G + 0x800)      /* enumerations */
#define EVENT_RECORD (G + 0xC00) /* the SDK's SystemEventType: the handle first */

/* Base of the numbers given to demo_check: device_steps uses 101 to 107, surface_steps 110 to 123. */
#define STEP 100

/* svc, lookup and call4 each pass one fixed code address, so that address tells which helper made
   a call, not which step. */
static void svc(GuestCpu *cpu, uint32_t n) { rt_svc(cpu, n, 0x7640001680); }

/* Copies the name into guest memory and returns the full 64-bit x0, 0 when nothing is found. The
   name and its terminator must fit the 0x100 bytes before OUT, and each lookup overwrites the last
   name. */
static uint64_t lookup(GuestCpu *cpu, uint64_t instance, const char *name) {
    strcpy((char *)(uintptr_t)NAME, name);
    X(0) = instance;
    X(1) = NAME;
    qg_call(cpu, qg_ld64(GIPA), 0x7640001684);
    return X(0);
}

/* Keeps only the low 32 bits of x0, enough for a VkResult. Handles are 64-bit and come back
   through OUT or ARRAY instead. Callers pass 0 for arguments the function doesn't take. */
static uint32_t call4(GuestCpu *cpu, uint64_t fn, uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
    X(0) = a;
    X(1) = b;
    X(2) = c;
    X(3) = d;
    qg_call(cpu, fn, 0x7640001688);
    return (uint32_t)X(0);
}

static void device_steps(GuestCpu *cpu) {
    uint64_t create_instance = lookup(cpu, 0, "vkCreateInstance");
    demo_check(cpu, create_instance != 0, STEP + 1);
    /* An unknown name has to give 0, which shows that a non-zero lookup means something. */
    demo_check(cpu, lookup(cpu, 0, "vkDemoNotAFunction") == 0, STEP + 2);

    VkApplicationInfo *app = (VkApplicationInfo *)(uintptr_t)(INFO + 0x100);
    memset(app, 0, sizeof *app);
    app->sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    strcpy((char *)(uintptr_t)(INFO + 0x180), "Quillrun2 demo");
    app->pApplicationName = (const char *)(uintptr_t)(INFO + 0x180);
    app->apiVersion = VK_API_VERSION_1_1;
    VkInstanceCreateInfo *ii = (VkInstanceCreateInfo *)(uintptr_t)INFO;
    memset(ii, 0, sizeof *ii);
    ii->sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ii->pApplicationInfo = app;
    /* Cleared first, so a non-zero OUT afterwards can only be a handle the call wrote. */
    qg_st64(OUT, 0);
    demo_check(cpu, call4(cpu, create_instance, INFO, 0, OUT, 0) == VK_SUCCESS && qg_ld64(OUT) != 0, STEP + 3);
    uint64_t instance = qg_ld64(OUT);

    uint64_t enumerate = lookup(cpu, instance, "vkEnumeratePhysicalDevices");
    qg_st32(COUNT, 0);
    /* With a null array the call only reports the count. The 1 it leaves in COUNT is then the
       array's capacity for the second call. */
    demo_check(cpu, call4(cpu, enumerate, instance, COUNT, 0, 0) == VK_SUCCESS && qg_ld32(COUNT) == 1, STEP + 4);
    qg_st64(ARRAY, 0);
    demo_check(cpu, call4(cpu, enumerate, instance, COUNT, ARRAY, 0) == VK_SUCCESS && qg_ld64(ARRAY) != 0, STEP + 5);
    uint64_t phys = qg_ld64(ARRAY);

    static const float priority = 1.0f;
    /* Takes over the application info's place, which is free once vkCreateInstance has returned.
       The zeroed queueFamilyIndex selects family 0, the same family vkGetDeviceQueue is asked for
       below. */
    VkDeviceQueueCreateInfo *qi = (VkDeviceQueueCreateInfo *)(uintptr_t)(INFO + 0x100);
    memset(qi, 0, sizeof *qi);
    qi->sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    qi->queueCount = 1;
    qi->pQueuePriorities = &priority;
    VkDeviceCreateInfo *di = (VkDeviceCreateInfo *)(uintptr_t)INFO;
    memset(di, 0, sizeof *di);
    di->sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    di->queueCreateInfoCount = 1;
    di->pQueueCreateInfos = qi;
    qg_st64(OUT, 0);
    uint64_t create_device = lookup(cpu, instance, "vkCreateDevice");
    demo_check(cpu, call4(cpu, create_device, phys, INFO, 0, OUT) == VK_SUCCESS && qg_ld64(OUT) != 0, STEP + 6);
    uint64_t device = qg_ld64(OUT);
    /* vkGetDeviceQueue returns nothing, so the slot changing from 0 is the only sign that it
       worked. */
    qg_st64(OUT, 0);
    call4(cpu, lookup(cpu, instance, "vkGetDeviceQueue"), device, 0, 0, OUT);
    demo_check(cpu, qg_ld64(OUT) != 0, STEP + 7);
    demo_say(cpu, "demo: instance, device and queue ok");
}

/* Each object leads to the next: display, layer, native window, surface. Nothing is taken from
   device_steps; the Vulkan calls here get 0 for the instance and the physical device. */
static void surface_steps(GuestCpu *cpu) {
    uint64_t display = 0, layer = 0;
    demo_check(cpu, call4(cpu, qg_ld64(OPEN_DISPLAY), OUT, 0, 0, 0) == 0, STEP + 10);
    display = qg_ld64(OUT);
    demo_check(cpu, call4(cpu, qg_ld64(CREATE_LAYER), OUT, display, 0, 0) == 0, STEP + 11);
    layer = qg_ld64(OUT);
    X(4) = 720;
    demo_check(cpu, call4(cpu, qg_ld64(SET_LAYER_CROP), layer, 0, 1280, 720) == 0, STEP + 12);
    demo_check(cpu, call4(cpu, qg_ld64(GET_NATIVE_WINDOW), OUT, layer, 0, 0) == 0 && qg_ld64(OUT) != 0, STEP + 13);
    uint64_t window = qg_ld64(OUT);

    VkViSurfaceCreateInfoNN *si = (VkViSurfaceCreateInfoNN *)(uintptr_t)INFO;
    memset(si, 0, sizeof *si);
    si->sType = VK_STRUCTURE_TYPE_VI_SURFACE_CREATE_INFO_NN;
    si->window = (void *)(uintptr_t)window;
    qg_st64(OUT, 0);
    demo_check(cpu, call4(cpu, lookup(cpu, 0, "vkCreateViSurfaceNN"), 0, INFO, 0, OUT) == VK_SUCCESS, STEP + 14);
    uint64_t surface = qg_ld64(OUT);
    /* Compares the whole handle, so an implementation that returns another surface value fails
       here. */
    demo_check(cpu, surface == 0x5355524641434501ull, STEP + 15);

    uint64_t formats = lookup(cpu, 0, "vkGetPhysicalDeviceSurfaceFormatsKHR");
    qg_st32(COUNT, 0);
    call4(cpu, formats, 0, surface, COUNT, 0);
    uint32_t nformats = qg_ld32(COUNT);
    demo_check(cpu, nformats == 3, STEP + 16);
    /* COUNT still holds 3 from the query above and serves as the capacity. Each entry is a format
       and a colour space, 8 bytes, so the first word of ARRAY is the first entry's format. */
    demo_check(cpu, call4(cpu, formats, 0, surface, COUNT, ARRAY) == VK_SUCCESS &&
                        qg_ld32(ARRAY) == VK_FORMAT_R8G8B8A8_UNORM,
               STEP + 17);
    uint64_t modes = lookup(cpu, 0, "vkGetPhysicalDeviceSurfacePresentModesKHR");
    /* Room for one mode where there are two: the call must fill one entry, leave the count at 1
       and return VK_INCOMPLETE rather than VK_SUCCESS. */
    qg_st32(COUNT, 1);
    demo_check(cpu, call4(cpu, modes, 0, surface, COUNT, ARRAY) == VK_INCOMPLETE && qg_ld32(COUNT) == 1 &&
                        qg_ld32(ARRAY) == VK_PRESENT_MODE_FIFO_KHR,
               STEP + 18);
    qg_st32(COUNT, 0);
    call4(cpu, modes, 0, surface, COUNT, 0);
    demo_check(cpu, qg_ld32(COUNT) == 2, STEP + 19);
    demo_say(cpu, "demo: surface ok (3 formats, 2 present modes)");

    qg_st64(OUT, display);
    qg_st32(EVENT_RECORD, 0);
    demo_check(cpu, call4(cpu, qg_ld64(GET_VSYNC_EVENT), EVENT_RECORD, display, 0, 0) == 0, STEP + 20);
    uint32_t handle = qg_ld32(EVENT_RECORD);
    demo_check(cpu, handle != 0 && qg_ld32(EVENT_RECORD + 4) == 1, STEP + 21);

    svc(cpu, 0x1E); /* GetSystemTick */
    uint64_t before = X(0);
    for (int i = 0; i < 60; i++) {
        /* The wait takes a pointer to an array of handles, so the single handle goes on the guest
           stack, in a 16-byte step that keeps SP aligned. */
        SP -= 16;
        qg_st32(SP, handle);
        X(1) = SP;
        X(2) = 1;
        X(3) = 1000000000ull; /* one second: a missing tick is a failure, not a hang */
        svc(cpu, 0x18);       /* WaitSynchronization */
        SP += 16;
        demo_check(cpu, X(0) == 0, STEP + 22);
        /* The wait itself leaves the event signalled. Without this reset the following waits would
           return at once and the elapsed-time check would fail. */
        X(0) = handle; /* the SDK's auto-clear */
        svc(cpu, 0x17); /* ResetSignal */
    }
    /* The limit is 19200000 * 58 / 60 = 18560000 ticks, about 967 ms. Sixty waits span at least 59
       full periods, about 983 ms, which leaves one period of slack. It is a lower bound only; a
       late tick fails only through the one-second timeout. */
    svc(cpu, 0x1E);
    /* 60 ticks at 60 Hz: close to a second (19.2 MHz), the first one possibly early */
    demo_check(cpu, X(0) - before >= 19200000ull * 58 / 60, STEP + 23);
    demo_say(cpu, "demo: 60 vsync ticks ok");
}

/* The heap behind G must exist and the import slots must be filled before this runs, since the
   first lookup already writes NAME and reads GIPA. */
void graphics_steps(GuestCpu *cpu) {
    demo_say(cpu, "demo: the graphics");
    device_steps(cpu);
    surface_steps(cpu);
}
