-- +goose Up
CREATE TABLE public.users_segments_allowed (
	user_id varchar(36) NOT NULL,
	segment_id int4 NOT NULL,
	CONSTRAINT user_id_segment_id_unique UNIQUE (segment_id, user_id),
	CONSTRAINT segment_id_fk FOREIGN KEY (segment_id) REFERENCES public.segments(id) ON DELETE CASCADE,
	CONSTRAINT user_id_fk FOREIGN KEY (user_id) REFERENCES public.users(id) ON DELETE CASCADE
);

CREATE TABLE public.users_devices_allowed (
	user_id varchar(36) NOT NULL,
	device_id int4 NOT NULL,
	CONSTRAINT user_id_device_id_unique UNIQUE (user_id, device_id),
	CONSTRAINT device_id_fk FOREIGN KEY (device_id) REFERENCES public.devices(id) ON DELETE CASCADE,
	CONSTRAINT user_id_fk FOREIGN KEY (user_id) REFERENCES public.users(id) ON DELETE CASCADE
);
