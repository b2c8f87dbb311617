// Messages end to end on the kernel's sessions: real message words in a guest
// message buffer, served by ipc_handle_request, with a test service of this file.
#include "ipc.h"

#include "kernel.h"
#include "layout.h"
#include "plat.h"
#include "ipc_message.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts on_close calls of "test:obj" objects. Tests set it to zero just before the close they
// check.
int s_closed;
// Command 2 leaves the write end here, because its reply hands out the read end alone and the test
// must signal the event afterwards.
uint32_t s_event_write;

// 0 echo: raw input back. 1: a new "test:obj" interface. 2: the read end of an
// event signalled later. 3: the X and A buffers, joined, into the first B and C
// buffers; raw output their length. 4: raw output larger than the message buffer.
void test_handler(ServiceObject *, IpcRequest *req, IpcResponse *rsp) {
    switch (req->command_id) {
    case 0:
        memcpy(rsp->raw_out, req->raw_in, req->raw_in_size);
        rsp->raw_out_size = req->raw_in_size;
        break;
    case 1: {
        // The new object uses this same handler, so a test can send it an echo to prove that its
        // session or object id works.
        ServiceObject *obj = service_new("test:obj", test_handler, nullptr);
        obj->on_close = [](ServiceObject *) { s_closed++; };
        // How the object reaches the client depends on the session: a move handle on a plain one,
        // an object id on a domain.
        ipc_return_object(rsp, obj);
        break;
    }
    case 2: {
        uint32_t read_end = 0;
        kernel_create_event_pair(&s_event_write, &read_end);
        rsp->copy_handles[rsp->copy_count++] = read_end;
        break;
    }
    case 3: {
        std::string all;
        for (int i = 0; i < req->x_count; i++) all.append((const char *)req->x[i].address, req->x[i].size);
        for (int i = 0; i < req->a_count; i++) all.append((const char *)req->a[i].address, req->a[i].size);
        // Guest addresses are used directly as pointers. The copy stops at the smaller of the text
        // and the buffer, and no terminator is added.
        if (req->b_count) memcpy((void *)req->b[0].address, all.data(), std::min<size_t>(all.size(), req->b[0].size));
        if (req->c_count) memcpy((void *)req->c[0].address, all.data(), std::min<size_t>(all.size(), req->c[0].size));
        uint32_t n = (uint32_t)all.size();
        memcpy(rsp->raw_out, &n, 4);
        rsp->raw_out_size = 4;
        break;
    }
    case 4:
        // Fills all 512 bytes of raw_out, twice the 256-byte message area, with a value that
        // differs from the fixture's 0xCD.
        memset(rsp->raw_out, 0x77, sizeof rsp->raw_out);
        rsp->raw_out_size = sizeof rsp->raw_out;
        break;
    }
}

// Registers the handler under this name, which is what lets GetService find it instead of falling
// back to the logging stub.
SERVICE_IMPL("test:svc", test_handler);

// Each test gets its own processor state and its own connection to "sm:", while the reserved guest
// window and the kernel are set up once for the whole suite. Requests and replies share the buffer
// at m.
class Ipc : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(plat_reserve_guest(GUEST_WINDOW_LO, GUEST_WINDOW_HI));
        kernel_init();
    }
    void SetUp() override {
        buffers = GUEST_HLE_HEAP_BASE + 0x20000;
        // The commit covers 0x20000 bytes: the thread-local region lies at its start and the test
        // buffers take its upper half, from 0x10000 on.
        ASSERT_TRUE(plat_commit(GUEST_HLE_HEAP_BASE + 0x10000, 0x20000));
        cpu.tpidrro = GUEST_HLE_HEAP_BASE + 0x10000; // a thread-local region of our own
        m = reinterpret_cast<uint32_t *>(cpu.tpidrro);
        // Marks all 128 words of the region. The message area is the first 64, so a changed word
        // from 64 on shows a write past it.
        memset(m, 0xCD, 0x200);
        sm = ipc_connect_named_port("sm:");
        ASSERT_NE(sm, 0u);
    }
    // The reply overwrites the request in m, so it must be read before the next send.
    uint32_t send(const IpcMessage &request, uint32_t handle) {
        request.write(m);
        return ipc_handle_request(&cpu, handle);
    }
    uint32_t get_service(const char *name) { return ipc_get_service(&cpu, sm, name); }
    GuestCpu cpu{};
    uint32_t *m = nullptr;
    uint32_t sm = 0;
    uint64_t buffers = 0;
};

TEST_F(Ipc, ServiceManagerAndTheLoggingStub) {
    uint32_t a = get_service("test:svc"), b = get_service("test:svc");
    EXPECT_NE(a, b); // each GetService makes another object and session
    testing::internal::CaptureStderr();
    uint32_t unknown = get_service("bsd:u");
    IpcMessage r;
    r.command = 42;
    EXPECT_EQ(send(r, unknown), 0u);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[sm] GetService bsd:u\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[ipc] no HLE implementation for service 'bsd:u', using logging stub\n"), std::string::npos);
    EXPECT_NE(err.find("[ipc] STUB bsd:u cmd 42 (in 0 bytes, x0 a0 b0 c0) -> ok\n"), std::string::npos) << err;
    // The count is in words: 8 for padding and headers, then 16 that hold the stub's 64 zero
    // bytes.
    EXPECT_EQ(m[1], 16u + 8u);
    IpcReply reply = ipc_read_reply(m, false, 64);
    EXPECT_EQ(reply.result, 0u);
    EXPECT_EQ(reply.raw, std::string(64, '\0'));

    testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_connect_named_port("fsp-srv"), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] ConnectToNamedPort('fsp-srv') unsupported\n");
}

TEST_F(Ipc, EchoFindsTheRawInputAfterTheDescriptors) {
    uint32_t svc = get_service("test:svc");
    IpcMessage r;
    r.payload = "12345678";
    r.x = {{0, 0}, {0, 0}}; // two X descriptors: raw data at word 6, CMIF header at word 8
    // Each X descriptor takes two words after the two header words, so raw data starts at word 6.
    // The CMIF header is aligned to 16 bytes, which moves it to word 8 and leaves words 6 and 7 as
    // padding.
    EXPECT_EQ(send(r, svc), 0u);
    IpcReply reply = ipc_read_reply(m, false, 8);
    EXPECT_EQ(reply.raw, "12345678"); // raw words 10 give 8 bytes of input
    EXPECT_EQ(m[64], 0xCDCDCDCDu);    // the thread-local words after the message area
}

TEST_F(Ipc, BufferDescriptorsOfEveryKind) {
    uint32_t svc = get_service("test:svc");
    char *mem = reinterpret_cast<char *>(buffers);
    strcpy(mem, "xx");
    strcpy(mem + 0x100, "aaa");
    // Clears both output buffers. The handler copies no terminator, so these zeros end the strings
    // compared below.
    memset(mem + 0x200, 0, 0x200);
    IpcMessage r;
    r.command = 3;
    r.x = {{buffers, 2}};
    r.a = {{buffers + 0x100, 3}};
    r.b = {{buffers + 0x200, 0x40}};
    r.c = {{buffers + 0x300, 0x40}};
    EXPECT_EQ(send(r, svc), 0u);
    IpcReply reply = ipc_read_reply(m, false, 4);
    uint32_t n = 0;
    memcpy(&n, reply.raw.data(), 4);
    // The two bytes from X and the three from A, without their terminators.
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(mem + 0x200, "xxaaa");
    EXPECT_STREQ(mem + 0x300, "xxaaa");

    // C flags 5: three receive-list descriptors.
    r.c = {{buffers + 0x300, 0x10}, {buffers + 0x340, 0x10}, {buffers + 0x380, 0x10}};
    // Here the message is decoded without being served, so the handler does not run. The flags are
    // the descriptor count plus 2, so three descriptors give 5.
    r.write(m);
    IpcRequest decoded{};
    IpcLayout layout{};
    EXPECT_EQ(ipc_decode(m, &decoded, &layout), 0u);
    EXPECT_EQ(layout.c_flags, 5u);
    EXPECT_EQ(decoded.c_count, 3);
    EXPECT_EQ(decoded.c[2].address, buffers + 0x380);

    // A buffer outside guest memory is refused before the handler runs.
    r.b = {{0x1000, 0x10}};
    // Command 3 would copy straight to 0x1000 in this process, so the address has to be checked
    // before the handler gets it.
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(r, svc), 0xE601u);
    testing::internal::GetCapturedStderr();
}

TEST_F(Ipc, ReturnedObjectsBecomeSessionsAndCloseOnce) {
    uint32_t svc = get_service("test:svc");
    IpcMessage r;
    r.command = 1;
    EXPECT_EQ(send(r, svc), 0u);
    IpcReply reply = ipc_read_reply(m, false, 0);
    ASSERT_EQ(reply.moves.size(), 1u);
    uint32_t obj = reply.moves[0];
    IpcMessage echo;
    echo.payload = "abcd";
    // The moved handle is used like any session: the object behind it answers the echo by itself.
    EXPECT_EQ(send(echo, obj), 0u);
    EXPECT_EQ(ipc_read_reply(m, false, 4).raw, "abcd");

    s_closed = 0;
    // A close message is just its type in the first word, so both header words are written by hand
    // and no payload follows.
    m[0] = 2; // close
    m[1] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_handle_request(&cpu, obj), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ipc] close session test:obj"), std::string::npos);
    EXPECT_EQ(s_closed, 1);
}

TEST_F(Ipc, AnEventHandleIsSignalledLater) {
    uint32_t svc = get_service("test:svc");
    IpcMessage r;
    r.command = 2;
    EXPECT_EQ(send(r, svc), 0u);
    IpcReply reply = ipc_read_reply(m, false, 0);
    ASSERT_EQ(reply.copies.size(), 1u);
    KernelObject *event = handle_get(reply.copies[0]);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->signaled, 0);
    // kernel_signal is called here with the kernel lock held.
    pthread_mutex_lock(&g_klock);
    kernel_signal(handle_get(s_event_write));
    pthread_mutex_unlock(&g_klock);
    EXPECT_EQ(event->signaled, 1); // both ends name the one event
}

TEST_F(Ipc, DomainsGiveObjectIds) {
    uint32_t svc = get_service("test:svc");
    IpcMessage control;
    control.type = 5;
    control.command = 0; // convert to domain
    EXPECT_EQ(send(control, svc), 0u);
    IpcReply converted = ipc_read_reply(m, false, 4);
    // The reply is the session's own object id, 1, as four little-endian bytes. The length is
    // given because the text contains zero bytes.
    EXPECT_EQ(converted.raw, std::string("\x01\0\0\0", 4));

    IpcMessage r;
    r.domain = true;
    r.object_id = 1;
    r.payload = "dom1";
    EXPECT_EQ(send(r, svc), 0u);
    EXPECT_EQ(ipc_read_reply(m, true, 4 + 16).raw.substr(0, 4), "dom1"); // object 1 is the session's own

    r.object_id = 2;
    testing::internal::CaptureStderr();
    // Nothing has been given id 2 yet. The same request succeeds further down, once command 1 has
    // returned an object.
    EXPECT_EQ(send(r, svc), 0xE401u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] domain object 2 missing\n");

    IpcMessage give;
    give.domain = true;
    give.object_id = 1;
    give.command = 1;
    EXPECT_EQ(send(give, svc), 0u);
    IpcReply given = ipc_read_reply(m, true, 0);
    // Inside a domain the new object comes back as the next id, and no session handle is made for
    // it.
    ASSERT_EQ(given.ids, std::vector<uint32_t>{2});
    EXPECT_TRUE(given.moves.empty());

    r.object_id = 2;
    r.payload = "dom2";
    EXPECT_EQ(send(r, svc), 0u);
    EXPECT_EQ(ipc_read_reply(m, true, 4 + 16).raw.substr(0, 4), "dom2");

    s_closed = 0;
    IpcMessage close;
    close.domain = true;
    // Closes a single object of the domain, not the session: id 2 is missing afterwards, while the
    // session can still be cloned.
    close.domain_command = 2;
    close.object_id = 2;
    EXPECT_EQ(send(close, svc), 0u);
    EXPECT_EQ(s_closed, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(r, svc), 0xE401u);
    testing::internal::GetCapturedStderr();

    // A clone shares the domain.
    control.command = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(control, svc), 0u);
    testing::internal::GetCapturedStderr();
    IpcReply cloned = ipc_read_reply(m, false, 0);
    ASSERT_EQ(cloned.moves.size(), 1u);
    r.object_id = 1;
    r.payload = "clon";
    // The clone was not converted itself, yet it takes domain messages and finds object 1.
    EXPECT_EQ(send(r, cloned.moves[0]), 0u);
    EXPECT_EQ(ipc_read_reply(m, true, 4 + 16).raw.substr(0, 4), "clon");
}

// The SDK clones a domain session so that several threads can send on it at once;
// the clones share one table of object ids.
TEST_F(Ipc, ClonesOfADomainOnTwoThreadsNeverShareAnId) {
    uint32_t svc = get_service("test:svc");
    IpcMessage control;
    control.type = 5;
    control.command = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(control, svc), 0u);
    control.command = 2;
    EXPECT_EQ(send(control, svc), 0u);
    testing::internal::GetCapturedStderr();
    IpcReply cloned = ipc_read_reply(m, false, 0);
    ASSERT_EQ(cloned.moves.size(), 1u);

    constexpr int kEach = 100;
    // Each thread appends to its own list, so the lists need no lock. They are read after both
    // joins.
    std::vector<uint32_t> ids[2];
    auto run = [&](int which, uint32_t handle) {
        GuestCpu own{};
        // The threads need separate message buffers, at buffers + 0x1000 and + 0x1200, or one
        // would overwrite the other's request or reply.
        own.tpidrro = buffers + 0x1000 + 0x200 * (uint64_t)which;
        auto *mine = reinterpret_cast<uint32_t *>(own.tpidrro);
        IpcMessage give;
        give.domain = true;
        give.object_id = 1;
        give.command = 1;
        for (int i = 0; i < kEach; i++) {
            give.write(mine);
            // A failure ends this thread's loop early. It then shows as a list shorter than kEach
            // in the checks after the joins.
            if (ipc_handle_request(&own, handle) != 0) return;
            IpcReply given = ipc_read_reply(mine, true, 0);
            if (given.ids.size() == 1) ids[which].push_back(given.ids[0]);
        }
    };
    std::thread a(run, 0, svc), b(run, 1, cloned.moves[0]);
    a.join();
    b.join();
    ASSERT_EQ(ids[0].size(), (size_t)kEach);
    ASSERT_EQ(ids[1].size(), (size_t)kEach);
    // A set drops duplicates, so a single id handed out twice would leave 199 instead of 200.
    std::set<uint32_t> all(ids[0].begin(), ids[0].end());
    all.insert(ids[1].begin(), ids[1].end());
    EXPECT_EQ(all.size(), 2u * kEach);
}

TEST_F(Ipc, AMessageBufferOutsideGuestMemoryIsRefused) {
    uint32_t svc = get_service("test:svc");
    GuestCpu outside{};
    // Ordinary host memory that this process could read and write, so the refusal must come from
    // the range check and not from a fault.
    std::vector<uint32_t> host(64, 0x12345678);
    outside.tpidrro = reinterpret_cast<uint64_t>(host.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_handle_request(&outside, svc), 0xE601u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ipc] message buffer "), std::string::npos);
    EXPECT_EQ(host[0], 0x12345678u);
    // The start address is inside the window, but a message area of 0x100 bytes is not, so
    // checking the start alone would not be enough.
    outside.tpidrro = GUEST_WINDOW_HI - 0x80; // the last 0x80 bytes: the message would run past the window
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_handle_request(&outside, svc), 0xE601u);
    testing::internal::GetCapturedStderr();
}

// VXRECOMP_LOG_IPC: three lines per interface name and message head, however many
// objects of that name there are.
TEST_F(Ipc, LoggedRequestsAreCountedByName) {
    setenv("VXRECOMP_LOG_IPC", "1", 1);
    uint32_t a = get_service("test:svc"), b = get_service("test:svc");
    IpcMessage echo;
    echo.payload = "same";
    testing::internal::CaptureStderr();
    // Six requests with the same name and head go to two objects. A count kept per object would
    // log all six, while one kept per name stops at three.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(send(echo, a), 0u);
        EXPECT_EQ(send(echo, b), 0u);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[ipc] -> test:svc (handle "), 3) << err;
}

TEST_F(Ipc, TipcAndPointerBufferSize) {
    uint32_t svc = get_service("test:svc");
    memset(m, 0, IPC_MESSAGE_BYTES);
    // TIPC puts the command in the message type, offset by 16, and has no CMIF header.
    m[0] = 17; // TIPC command 1
    m[1] = 0;
    EXPECT_EQ(ipc_handle_request(&cpu, svc), 0u);
    EXPECT_EQ(m[0], 17u);
    // One raw word, the result, with the top bit announcing the handle descriptor in the next
    // word.
    EXPECT_EQ(m[1], 1u | 0x80000000u);
    EXPECT_EQ(m[2], 1u << 5); // one move handle: the returned object's session
    EXPECT_NE(handle_get(m[3]), nullptr);
    EXPECT_EQ(m[4], 0u); // result

    IpcMessage control;
    control.type = 5;
    control.command = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(control, svc), 0u);
    testing::internal::GetCapturedStderr();
    // The size is 0x8000 as four little-endian bytes.
    EXPECT_EQ(ipc_read_reply(m, false, 4).raw, std::string("\0\x80\0\0", 4));
}

TEST_F(Ipc, ARawReplyThatWouldNotFitIsCut) {
    uint32_t svc = get_service("test:svc");
    IpcMessage r;
    r.command = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(send(r, svc), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ipc] reply of 512 raw bytes cut to"), std::string::npos);
    // The cut must keep the whole reply within the first 64 words, so the 0x77 filling may not
    // reach these.
    for (int w = 64; w < 128; w++) ASSERT_EQ(m[w], 0xCDCDCDCDu) << w;
}

TEST_F(Ipc, BadHandlesAndBadMessages) {
    // A known first word shows that the handle is checked before the message is changed.
    m[0] = 0x12345678;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_handle_request(&cpu, 0x10FF), 0xE401u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ipc] SendSyncRequest on bad handle 10ff\n");
    EXPECT_EQ(m[0], 0x12345678u); // untouched

    uint32_t svc = get_service("test:svc");
    IpcMessage r;
    r.write(m);
    // 0x3FF is 1023 words, or 4092 bytes, where the whole area holds 64 words. The size has to be
    // refused before any raw data is read.
    m[1] = 0x3FF; // raw data far past the message area
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_handle_request(&cpu, svc), 0xCA01u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("runs past its buffer"), std::string::npos);

    // An unknown magic is logged and still served.
    r.payload = "zz";
    r.write(m);
    // Without descriptors the two header words are padded to 16 bytes, so the magic is at word 4.
    m[4] = 0x11111111;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ipc_handle_request(&cpu, svc), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[ipc] bad SFCI magic on test:svc (domain=0):"),
              std::string::npos);
}

} // namespace
