/* The user-space USB host controller's C interface: one controller per redirected device, with
 * one root port and the device at address 1. The three callbacks run on the controller's
 * serial queue and must only hand the request on; every token they receive is completed with
 * quorix_usb_complete_transfer (from any thread) unless the controller is destroyed first. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorixUsbControllerRef QuorixUsbControllerRef;

typedef void (*quorix_usb_control_in_cb)(void* ctx, uint64_t token, const uint8_t* setup,
                                         uint32_t length);
typedef void (*quorix_usb_control_out_cb)(void* ctx, uint64_t token, const uint8_t* setup,
                                          const uint8_t* data, uint32_t length);
typedef void (*quorix_usb_bulk_cb)(void* ctx, uint64_t token, uint8_t endpoint, bool is_in,
                                   const uint8_t* data, uint32_t length);
/* The host gave up a token it had raised (it aborted or reset the endpoint, destroyed it, or
 * moved its ring past the transfer; or a read-ahead stream was torn down): the token is no
 * longer completed by anyone, and its request should be cancelled where it is pending. Runs on
 * the controller's serial queue like the other callbacks. */
typedef void (*quorix_usb_cancel_cb)(void* ctx, uint64_t token);

/* Completion statuses. */
#define QUORIX_USB_STATUS_SUCCESS 1
#define QUORIX_USB_STATUS_STALL 11

/* Link speeds the root port can report at reset. */
#define QUORIX_USB_SPEED_FULL 1
#define QUORIX_USB_SPEED_LOW 2
#define QUORIX_USB_SPEED_HIGH 3

/* A controller whose port reports full speed, or null; *error gets 0, the platform's code, or
 * -1 without one. */
QuorixUsbControllerRef* quorix_usb_controller_create(quorix_usb_control_in_cb control_in,
                                                     quorix_usb_control_out_cb control_out,
                                                     quorix_usb_bulk_cb bulk, void* ctx,
                                                     int* error);
/* The same with the speed the port reports at reset (the speed the client's device runs at). */
QuorixUsbControllerRef* quorix_usb_controller_create_with_speed(
    quorix_usb_control_in_cb control_in, quorix_usb_control_out_cb control_out,
    quorix_usb_bulk_cb bulk, void* ctx, int speed, int* error);
/* The same with a callback for tokens the host gives up (may be null). */
QuorixUsbControllerRef* quorix_usb_controller_create_with_cancel(
    quorix_usb_control_in_cb control_in, quorix_usb_control_out_cb control_out,
    quorix_usb_bulk_cb bulk, quorix_usb_cancel_cb cancel, void* ctx, int speed, int* error);
/* Completes a token: stall when failed, else success with the data (or, without data, the
 * length moved). A null controller is ignored. */
void quorix_usb_complete_transfer(QuorixUsbControllerRef* controller, uint64_t token,
                                  const uint8_t* data, uint32_t length, bool failed);
/* Stops the controller and releases the handle. A null controller is ignored. */
void quorix_usb_controller_destroy(QuorixUsbControllerRef* controller);
/* The self-test: presents a synthetic device for 20 s; 0 after a completed run, else the
 * creation error code (or -1). */
int32_t quorix_usb_spike_run(void);

#ifdef __cplusplus
}
#endif
