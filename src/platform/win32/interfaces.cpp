/* The local interfaces on Windows: the broadcast to every local network
   from the IP Helper adapter lists, the local address toward a peer, and
   whether an address lies in a local network. */
#include "platform/platform_internal.h"
#include "win32_sys.h"

#include <string.h>

enum { ADAPTER_LIST_BYTES = 15000, ADAPTER_LIST_ATTEMPTS = 3 };

/* Sends one copy to a.b.c.255 of the interface address text, unless the
   address is one that is never broadcast to. */
static void SendToNetworkOf(const char *ifText, const uint8_t *buf, int32_t len, int32_t skt, uint16_t port)
{
    char dest[16];
    st_IPa to;
    if (QLX_BroadcastDestination(ifText, dest) != 0) return;
    _QLX_ArchAPI_IP4s_to_IPa(dest, &to);
    _QLX_ArchAPI_Send(buf, len, skt, &to, port);
}

/* The IPv4 adapter list on the process heap, or null when none could be
   had. A too-small answer names the size needed; the list may grow between
   attempts, so it is asked at most three times. */
static IP_ADAPTER_ADDRESSES *FetchAdapterAddresses(void)
{
    HANDLE heap = GetProcessHeap();
    ULONG size = ADAPTER_LIST_BYTES;
    for (int attempt = 0; attempt < ADAPTER_LIST_ATTEMPTS; attempt++) {
        IP_ADAPTER_ADDRESSES *list = (IP_ADAPTER_ADDRESSES *)HeapAlloc(heap, 0, size);
        if (list == NULL) return NULL;
        ULONG rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, NULL, list, &size);
        if (rc == NO_ERROR) return list;
        HeapFree(heap, 0, list);
        if (rc != ERROR_BUFFER_OVERFLOW) return NULL;
    }
    return NULL;
}

/* Every IPv4 unicast address of every adapter. */
static void BroadcastToAdapterAddresses(const IP_ADAPTER_ADDRESSES *list, const uint8_t *buf, int32_t len, int32_t skt,
                                        uint16_t port)
{
    for (const IP_ADAPTER_ADDRESSES *ad = list; ad != NULL; ad = ad->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS *ua = ad->FirstUnicastAddress; ua != NULL; ua = ua->Next) {
            const SOCKADDR *sa = ua->Address.lpSockaddr;
            if (sa == NULL || sa->sa_family != AF_INET) continue;
            const struct sockaddr_in *sin = (const struct sockaddr_in *)sa;
            /* The text lives only until this thread's next socket call. */
            char text[16];
            strncpy(text, inet_ntoa_QLX((uint32_t)sin->sin_addr.s_addr), sizeof text - 1);
            text[sizeof text - 1] = 0;
            SendToNetworkOf(text, buf, len, skt, port);
        }
    }
}

/* The older adapter list, asked with room for exactly one record: a host
   with more adapters answers that the room is too small, and then nothing
   is sent. */
static void BroadcastToAdapterInfo(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port)
{
    HANDLE heap = GetProcessHeap();
    ULONG size = sizeof(IP_ADAPTER_INFO);
    IP_ADAPTER_INFO *info = (IP_ADAPTER_INFO *)HeapAlloc(heap, 0, size);
    if (info == NULL) return;
    if (GetAdaptersInfo(info, &size) == NO_ERROR) {
        for (const IP_ADAPTER_INFO *ad = info; ad != NULL; ad = ad->Next) {
            char text[sizeof ad->IpAddressList.IpAddress.String + 1];
            memcpy(text, ad->IpAddressList.IpAddress.String, sizeof text - 1);
            text[sizeof text - 1] = 0;
            SendToNetworkOf(text, buf, len, skt, port);
        }
    }
    HeapFree(heap, 0, info);
}

/* 1 when addr lies in the on-link network of an IPv4 unicast address of an
   adapter that is up. */
static int32_t InAdapterNetworks(const IP_ADAPTER_ADDRESSES *list, const st_IPa *addr)
{
    for (const IP_ADAPTER_ADDRESSES *ad = list; ad != NULL; ad = ad->Next) {
        if (ad->OperStatus != IfOperStatusUp) continue;
        for (const IP_ADAPTER_UNICAST_ADDRESS *ua = ad->FirstUnicastAddress; ua != NULL; ua = ua->Next) {
            const SOCKADDR *sa = ua->Address.lpSockaddr;
            if (sa == NULL || sa->sa_family != AF_INET) continue;
            const struct sockaddr_in *sin = (const struct sockaddr_in *)sa;
            uint8_t mask[4];
            QLX_PrefixMask(ua->OnLinkPrefixLength, mask);
            if (QLX_IPv4InSubnet(addr->b + 12, (const uint8_t *)&sin->sin_addr.s_addr, mask)) return 1;
        }
    }
    return 0;
}

extern "C" {

/* Every copy goes to a.b.c.255 whatever the interface's real netmask. */
void _QLX_ArchAPI_Broadcast(const uint8_t *buf, int32_t len, int32_t skt, uint16_t port)
{
    IP_ADAPTER_ADDRESSES *list = FetchAdapterAddresses();
    if (list != NULL) {
        BroadcastToAdapterAddresses(list, buf, len, skt, port);
        HeapFree(GetProcessHeap(), 0, list);
        return;
    }
    BroadcastToAdapterInfo(buf, len, skt, port);
}

/* Connecting a datagram socket sends nothing but makes the system choose the
   route, and with it the local address, toward the peer. On any failure the
   result is left all zero, which callers take as not yet known. */
void _QLX_ArchAPI_GetMyLocalIP(const st_IPa *peer, uint16_t peerPort, st_IPa *out)
{
    struct sockaddr_in to, local;
    int localLen = sizeof local;
    char text[16];
    memset(out->b, 0, sizeof out->b);
    int32_t skt = _QLX_ArchAPI_Socket(1, 0);
    if (skt < 0) return;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(peerPort);
    memcpy(&to.sin_addr.s_addr, peer->b + 12, 4);
    memset(&local, 0, sizeof local);
    if (connect(QLX_WinSocket(skt), (const struct sockaddr *)&to, sizeof to) == 0 &&
        getsockname(QLX_WinSocket(skt), (struct sockaddr *)&local, &localLen) == 0) {
        /* Dotted IPv4 text is at most 15 characters. */
        strncpy(text, inet_ntoa(local.sin_addr), sizeof text - 1);
        text[sizeof text - 1] = 0;
        _QLX_ArchAPI_IP4s_to_IPa(text, out);
    }
    _QLX_ArchAPI_CloseSocket(skt);
}

/* The loopback network is taken as reached directly before the adapter list
   is read: 127.0.0.0/8 never leaves the host, and so the answer for it does
   not hang on how the list reports the loopback pseudo-interface or on the
   list being had at all. */
int32_t _QLX_ArchAPI_IsDirectlyConnected(const st_IPa *addr)
{
    if (addr->b[12] == 127) return 1;
    IP_ADAPTER_ADDRESSES *list = FetchAdapterAddresses();
    if (list == NULL) return 0;
    int32_t found = InAdapterNetworks(list, addr);
    HeapFree(GetProcessHeap(), 0, list);
    return found;
}

/* Every IPv4 unicast address of every adapter: its a.b.c.255 and, except on
   the loopback, the broadcast address of its on-link prefix where the
   prefix has one (QLX_BroadcastTargetsOf decides). */
int32_t _QLX_ArchAPI_BroadcastTargets(st_IPa *out, int32_t max)
{
    IP_ADAPTER_ADDRESSES *list = FetchAdapterAddresses();
    int32_t n = 0;
    if (list == NULL) return 0;
    for (const IP_ADAPTER_ADDRESSES *ad = list; ad != NULL; ad = ad->Next) {
        for (const IP_ADAPTER_UNICAST_ADDRESS *ua = ad->FirstUnicastAddress; ua != NULL; ua = ua->Next) {
            const SOCKADDR *sa = ua->Address.lpSockaddr;
            if (sa == NULL || sa->sa_family != AF_INET) continue;
            const struct sockaddr_in *sin = (const struct sockaddr_in *)sa;
            uint8_t own[4], mask[4], brd[4];
            memcpy(own, &sin->sin_addr.s_addr, 4);
            QLX_PrefixMask(ua->OnLinkPrefixLength, mask);
            for (int i = 0; i < 4; i++) brd[i] = (uint8_t)(own[i] | (uint8_t)~mask[i]);
            bool loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            n = QLX_BroadcastTargetsOf(own, loopback ? NULL : brd, mask, out, n, max);
        }
    }
    HeapFree(GetProcessHeap(), 0, list);
    return n;
}

} /* extern "C" */
