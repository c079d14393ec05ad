// Thunk and probe for testing call sequences (see call_thunk.h).
    .intel_syntax noprefix

    .set GP_IN, 0
    .set GP_OUT, 128
    .set CODE, 256
    .set ENTRY_REMAINDER, 264
    .set RSP_BEFORE, 272
    .set RSP_AFTER, 280
    .set SAVED_RSP, 288
    .set VEC_IN, 320
    .set VEC_OUT, 2368

    .set P_RSP, 0
    .set P_TARGET, 8
    .set P_CALLS, 16
    .set P_ARG0, 64
    .set P_ARG1, 128

    .bss
    .p2align 3
current_state:
    .zero 8

    .data
    .p2align 6
    .globl qivo_test_probe_record
    .type qivo_test_probe_record, @object
    .size qivo_test_probe_record, 192
qivo_test_probe_record:
    .zero 192

    .p2align 6
    .globl qivo_test_callback_record
    .type qivo_test_callback_record, @object
    .size qivo_test_callback_record, 64
qivo_test_callback_record:
    .zero 64

    .set C_RSP, 0
    .set C_TARGET, 8
    .set C_CALLS, 16
    .set C_ARGS, 24

    .text

// rdi = CallState*. Leaves rax = CallState* and the stack aligned so that the fragment
// starts with rsp mod 16 = st->entryRemainder.
.macro THUNK_ENTER
    push rbp
    push rbx
    push r12
    push r13
    push r14
    push r15
    mov [rdi + SAVED_RSP], rsp
    mov [rip + current_state], rdi
    mov rax, rdi
    and rsp, -16
    sub rsp, 64
    // The call pushes 8 bytes: entered with remainder 0 needs rsp = 16k + 8 here.
    sub rsp, 8
    add rsp, [rax + ENTRY_REMAINDER]
    mov [rax + RSP_BEFORE], rsp
.endm

.macro THUNK_CALL
    mov rcx, [rax + GP_IN + 8*1]
    mov rdx, [rax + GP_IN + 8*2]
    mov rbx, [rax + GP_IN + 8*3]
    mov rbp, [rax + GP_IN + 8*5]
    mov rsi, [rax + GP_IN + 8*6]
    mov rdi, [rax + GP_IN + 8*7]
    mov r8, [rax + GP_IN + 8*8]
    mov r9, [rax + GP_IN + 8*9]
    mov r10, [rax + GP_IN + 8*10]
    mov r11, [rax + GP_IN + 8*11]
    mov r12, [rax + GP_IN + 8*12]
    mov r13, [rax + GP_IN + 8*13]
    mov r14, [rax + GP_IN + 8*14]
    mov r15, [rax + GP_IN + 8*15]
    mov rax, [rax + CODE]
    call rax
    mov rax, [rip + current_state]
    mov [rax + RSP_AFTER], rsp
    mov [rax + GP_OUT + 8*1], rcx
    mov [rax + GP_OUT + 8*2], rdx
    mov [rax + GP_OUT + 8*3], rbx
    mov [rax + GP_OUT + 8*5], rbp
    mov [rax + GP_OUT + 8*6], rsi
    mov [rax + GP_OUT + 8*7], rdi
    mov [rax + GP_OUT + 8*8], r8
    mov [rax + GP_OUT + 8*9], r9
    mov [rax + GP_OUT + 8*10], r10
    mov [rax + GP_OUT + 8*11], r11
    mov [rax + GP_OUT + 8*12], r12
    mov [rax + GP_OUT + 8*13], r13
    mov [rax + GP_OUT + 8*14], r14
    mov [rax + GP_OUT + 8*15], r15
.endm

.macro THUNK_LEAVE
    mov rsp, [rax + SAVED_RSP]
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbx
    pop rbp
    vzeroupper
    ret
.endm

    .globl qivo_test_run_call_avx2
    .type qivo_test_run_call_avx2, @function
qivo_test_run_call_avx2:
    THUNK_ENTER
    .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vmovupd ymm\i, [rax + VEC_IN + 64*\i]
    .endr
    THUNK_CALL
    .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    vmovupd [rax + VEC_OUT + 64*\i], ymm\i
    .endr
    THUNK_LEAVE
    .size qivo_test_run_call_avx2, . - qivo_test_run_call_avx2

    .globl qivo_test_run_call_avx512
    .type qivo_test_run_call_avx512, @function
qivo_test_run_call_avx512:
    THUNK_ENTER
    .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmovupd zmm\i, [rax + VEC_IN + 64*\i]
    .endr
    THUNK_CALL
    .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    vmovupd [rax + VEC_OUT + 64*\i], zmm\i
    .endr
    THUNK_LEAVE
    .size qivo_test_run_call_avx512, . - qivo_test_run_call_avx512

// Writes one recognisable pattern into every general register but rax and rsp.
.macro POISON
    movabs rcx, 0xBAD0BAD0BAD0BAD0
    mov rdx, rcx
    mov rbx, rcx
    mov rsi, rcx
    mov rdi, rcx
    mov r8, rcx
    mov r9, rcx
    mov r10, rcx
    mov r11, rcx
    mov r12, rcx
    mov r13, rcx
    mov r14, rcx
    mov r15, rcx
.endm

// Records rsp and the arguments, poisons the general registers that a callee may
// change (and the callee-saved ones the call sequence restores itself), then continues
// into the target with the stack and argument registers as they arrived.
.macro PROBE vreg0, vreg1
    lea rax, [rip + qivo_test_probe_record]
    mov [rax + P_RSP], rsp
    add qword ptr [rax + P_CALLS], 1
    vmovupd [rax + P_ARG0], \vreg0
    vmovupd [rax + P_ARG1], \vreg1
    POISON
    jmp [rax + P_TARGET]
.endm

    .globl qivo_test_probe_avx2
    .type qivo_test_probe_avx2, @function
qivo_test_probe_avx2:
    PROBE ymm0, ymm1
    .size qivo_test_probe_avx2, . - qivo_test_probe_avx2

    .globl qivo_test_probe_avx512
    .type qivo_test_probe_avx512, @function
qivo_test_probe_avx512:
    PROBE zmm0, zmm1
    .size qivo_test_probe_avx512, . - qivo_test_probe_avx512

    .globl qivo_test_probe_callback
    .type qivo_test_probe_callback, @function
qivo_test_probe_callback:
    lea rax, [rip + qivo_test_callback_record]
    mov [rax + C_RSP], rsp
    add qword ptr [rax + C_CALLS], 1
    mov [rax + C_ARGS], rdi
    mov [rax + C_ARGS + 8], rsi
    mov [rax + C_ARGS + 16], rdx
    mov rax, [rax + C_TARGET]
    test rax, rax
    jz 1f
    test rsp, 8
    jz 1f
    sub rsp, 8
    call rax
    add rsp, 8
1:
    POISON
    mov rax, rcx
    ret
    .size qivo_test_probe_callback, . - qivo_test_probe_callback

    .section .note.GNU-stack,"",@progbits
